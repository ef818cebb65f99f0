// JSON documents from outside, the library's exceptions turned into errors.
#include "base/json.h"

#include <string>

namespace qvex::base {

// Turns what nlohmann::json throws on bad input into an Error with the exception's text.
Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

Result<nlohmann::json> readJSONValue(std::istream& in) {
  try {
    nlohmann::json doc;
    in >> doc;
    return doc;
  } catch (const nlohmann::json::exception& e) {
    // A stream that holds no value at all, such as an empty one, is a parse error and ends here.
    return Error(e.what());
  }
}

Error jsonTypeError(std::string_view what) {
  return Error("[json.exception.type_error.302] " + std::string(what));
}

}  // namespace qvex::base
