// YAML documents from outside (kubeconfig files, the aws-auth ConfigMap) parsed with the checks
// yaml-cpp leaves out.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qvex::k8s {

// How many nodes a document may hold with every alias counted as a copy of what it names. Far
// above any real kubeconfig or aws-auth map; an alias bomb (aliases of aliases of aliases) reaches
// it in a few lines and would otherwise expand into gigabytes when the document is copied,
// compared or written out.
inline constexpr std::size_t kMaxExpandedYAMLNodes = 1'000'000;

// How deep a document may nest, as yaml-cpp's own parser allows.
inline constexpr std::size_t kMaxYAMLDepth = 2000;

// YAML::Load and YAML::LoadAll that also refuse, with a YAML::ParserException at the offending
// node, an anchor whose value contains an alias of itself (yaml-cpp builds a cycle that crashes
// whatever walks it) and a document that expands beyond kMaxExpandedYAMLNodes.
YAML::Node loadYAML(const std::string& text);
std::vector<YAML::Node> loadAllYAML(const std::string& text);

// Where and what yaml-cpp found wrong, line and column counted from 1 as editors count them
// (yaml-cpp counts from zero).
struct YAMLProblem {
  int line = 0;
  int column = 0;
  std::string message;
};

// Runs read, which returns a Result and may throw yaml-cpp's exceptions (loadYAML and loadAllYAML,
// node conversions, the emitter). This is the one place where those exceptions become errors:
// describe words the error from the problem, as each caller's message reads.
template <class Read, class Describe>
auto catchYAML(Read&& read, Describe&& describe) -> decltype(read()) {
  try {
    return read();
  } catch (const YAML::Exception& e) {
    return describe(YAMLProblem{e.mark.line + 1, e.mark.column + 1, e.msg});
  }
}

}  // namespace qvex::k8s
