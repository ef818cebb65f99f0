#include "k8s/yaml_reader.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <sstream>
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

// Takes the parser's events and keeps none: the dry run below only counts documents.
class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// yaml-cpp's LoadAll never ends on a stream whose next token cannot start a document (a stray
// "," or "]" at the top level): the parser keeps answering "another document" without consuming
// anything, and every round adds an empty one until memory runs out. Every real document consumes
// at least one character, so a stream of n characters holds at most n + 1 of them: a dry run that
// counts further is refused as the malformed text it is.
void checkProgress(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoreEvents ignore;
  for (std::size_t documents = 0; parser.HandleNextDocument(ignore);) {
    if (++documents > text.size() + 1) {
      throw YAML::ParserException(YAML::Mark(), "stream holds a token that starts no document");
    }
  }
}

}  // namespace

YAML::Node loadYAML(const std::string& text) {
  YAML::Node document = YAML::Load(text);
  check(document);
  return document;
}

std::vector<YAML::Node> loadAllYAML(const std::string& text) {
  checkProgress(text);
  std::vector<YAML::Node> documents = YAML::LoadAll(text);
  for (const auto& document : documents) check(document);
  return documents;
}

}  // namespace qvex::k8s
