// Small readers over pugixml for the XML answers of the query protocols.
#include "aws/xml_reader.h"

#include <fmt/format.h>
#include <strings.h>

#include <charconv>

namespace qvex::aws::xml {

base::Result<pugi::xml_node> ParseRoot(pugi::xml_document& doc, std::string_view xml,
                                       std::string_view root, std::string_view what) {
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return base::Error(fmt::format("failed to decode {} answer: {} at offset {}", what,
                                   parsed.description(), parsed.offset));
  }
  pugi::xml_node node = doc.document_element();
  if (std::string_view(node.name()) != root) {
    return base::Error(fmt::format("failed to decode {} answer: root element {} instead of {}",
                                   what, node.name(), root));
  }
  return node;
}

std::string Text(pugi::xml_node node, const char* name) { return node.child(name).text().get(); }

bool Bool(pugi::xml_node node, const char* name) {
  return strcasecmp(node.child(name).text().get(), "true") == 0;
}

namespace {

template <class Int>
Int integer(pugi::xml_node node, const char* name) {
  std::string_view s = node.child(name).text().get();
  Int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

}  // namespace

std::int32_t Int32(pugi::xml_node node, const char* name) {
  return integer<std::int32_t>(node, name);
}

std::int64_t Int64(pugi::xml_node node, const char* name) {
  return integer<std::int64_t>(node, name);
}

}  // namespace qvex::aws::xml
