// JSON documents from outside read with nlohmann::json. This is the one place where the library's
// exceptions become errors: everywhere else documents from outside are read without exceptions
// (json::parse with allow_exceptions false) or through these functions, and the only parse with
// exceptions left is the logger's, of text it dumped itself.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace qvex::base {

// The document in text; on a syntax error, the library's own text
// ("[json.exception.parse_error.101] parse error at line 1, column 2: ...").
Result<nlohmann::json> parseJSON(std::string_view text);

// The first value in in, which is read up to the end of that value and no further: whatever
// follows is not looked at. Errors as parseJSON's.
Result<nlohmann::json> readJSONValue(std::istream& in);

// The library's text for a type error it would raise itself ("[json.exception.type_error.302]
// <what>"), for the decoders that check types by hand and report in the library's words.
Error jsonTypeError(std::string_view what);

}  // namespace qvex::base
