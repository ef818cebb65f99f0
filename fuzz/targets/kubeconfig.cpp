// Kubeconfig files: the reader behind every Kubernetes client, and the writer's path from a read
// document back to text (what a merge does with the operator's file).
#include "k8s/kubeconfig.h"

#include <cstdint>
#include <string>

#include "k8s/yaml_reader.h"
#include "k8s/yaml_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)qvex::k8s::parseKubeconfig(text, "/fuzz/kube/config");
  try {
    for (const auto& doc : qvex::k8s::loadAllYAML(text)) (void)qvex::k8s::emitYAML(doc);
  } catch (const YAML::Exception&) {
    // Refused as the writer refuses it.
  }
  return 0;
}
