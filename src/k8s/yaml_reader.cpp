#include "k8s/yaml_reader.h"

#include <utility>

namespace qvex::k8s {

namespace {

// Walks the document as its readers will, aliases expanded, counting nodes. The path from the
// root is kept so that a cycle (the only way to nest without end) is told from honest depth.
class Expansion {
 public:
  void walk(const YAML::Node& node) {
    if (++count_ > kMaxExpandedYAMLNodes) {
      throw YAML::ParserException(node.Mark(), "document contains excessive aliasing");
    }
    if (!node.IsMap() && !node.IsSequence()) return;
    if (path_.size() >= kMaxYAMLDepth) {
      for (const auto& ancestor : path_) {
        if (ancestor.is(node)) {
          throw YAML::ParserException(node.Mark(), "anchor value contains itself");
        }
      }
      throw YAML::ParserException(node.Mark(), "document nests too deeply");
    }
    path_.push_back(node);
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (node.IsMap()) {
        walk(it->first);
        walk(it->second);
      } else {
        walk(*it);
      }
    }
    path_.pop_back();
  }

 private:
  std::size_t count_ = 0;
  std::vector<YAML::Node> path_;
};

void check(const YAML::Node& document) { Expansion().walk(document); }

}  // namespace

YAML::Node LoadYAML(const std::string& text) {
  YAML::Node document = YAML::Load(text);
  check(document);
  return document;
}

std::vector<YAML::Node> LoadAllYAML(const std::string& text) {
  std::vector<YAML::Node> documents = YAML::LoadAll(text);
  for (const auto& document : documents) check(document);
  return documents;
}

}  // namespace qvex::k8s
