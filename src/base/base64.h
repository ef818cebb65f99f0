// Base64 in the standard and URL-safe alphabets, decoded strictly, with the position of the first
// bad byte in the error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qvex::base {

enum class Base64Alphabet { Standard, URL };

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  bool padding = true;  // '=' written when encoding, required when decoding
};

std::string encodeBase64(std::string_view data, Base64Options options = {});

// Decodes text: line breaks (\r, \n) anywhere are skipped, padding is required when
// options.padding is set and refused otherwise, and stray bits in the last character are
// ignored. Failure: "illegal base64 data at input byte N", N counted in text.
Result<std::string> decodeBase64(std::string_view text, Base64Options options = {});

}  // namespace qvex::base
