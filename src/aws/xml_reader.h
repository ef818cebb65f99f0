// Small readers over pugixml for the XML answers of the query protocols (EC2, IAM) and S3.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qvex::aws::xml {

// Parses xml into doc and returns its root element, which must be named root. what names the
// answer in the error ("EC2 DescribeVpcs").
base::Result<pugi::xml_node> ParseRoot(pugi::xml_document& doc, std::string_view xml,
                                       std::string_view root, std::string_view what);

// The text of node's child element name; empty when there is none.
std::string Text(pugi::xml_node node, const char* name);

// The child's text read as a boolean: true only for "true" (any letter case).
bool Bool(pugi::xml_node node, const char* name);

// The child's text read as a decimal integer; 0 when absent or not a number.
std::int32_t Int32(pugi::xml_node node, const char* name);
std::int64_t Int64(pugi::xml_node node, const char* name);

}  // namespace qvex::aws::xml
