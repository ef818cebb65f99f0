// A tiny writer for the HCL of the generated Terraform module files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvex::render {

// The inside of an HCL quoted string that Terraform reads back as exactly s: backslash, double
// quote, newline, carriage return and tab get their backslash escapes, other characters that are
// not printable become \uXXXX (\UXXXXXXXX above the basic plane), and the template introducers
// "${" and "%{" are doubled so that a value can never start an interpolation or a directive.
// Bytes that are not valid UTF-8 cannot be represented and become U+FFFD. Ordinary text passes
// through unchanged. (Terraform normalises every string to Unicode NFC when it reads it, so a
// decomposed sequence such as "e" + U+0301 comes back composed; no escape can prevent that.)
std::string escapeHCLString(std::string_view s);

// s as an HCL quoted string, the double quotes included.
std::string quoteHCL(std::string_view s);

// Builds a module file line by line: blocks whose attributes sit one per line, indented by two
// blanks a level, as `name = value`. Attribute and block names are written as given; every string
// value goes through quoteHCL.
class HCLWriter {
 public:
  // `<type> "<label>" {`, inside the current block if one is open.
  void beginBlock(std::string_view type, std::string_view label);
  // `<type> {`, for the blocks that take no label (`terraform`).
  void beginBlock(std::string_view type);
  // The closing brace of the current block.
  void endBlock();

  void stringAttribute(std::string_view name, std::string_view value);
  void boolAttribute(std::string_view name, bool value);
  // `["a", "b"]`, or `[]` for no values.
  void listAttribute(std::string_view name, const std::vector<std::string>& values);
  // A map with one entry: the opening brace ends the line, the entry follows on its own line
  // indented by four blanks, then the closing brace indented by two.
  void mapAttribute(std::string_view name, std::string_view key, std::string_view value);

  // An empty line, then an output block that re-exports module.<module>.<moduleOutput>.
  // valuePadding is the number of blanks between `value` and the equals sign. A sensitive output
  // says so, which Terraform requires when the module marks the value sensitive, and which keeps
  // the value out of Terraform's own listings.
  void outputBlock(std::string_view name, std::string_view module, std::string_view moduleOutput,
                   int valuePadding = 1, bool sensitive = false);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void attributeLine(std::string_view name, std::string_view expression);
  std::string indent() const { return std::string(2 * depth_, ' '); }
  std::string out_;
  int depth_ = 0;  // the blocks open
};

}  // namespace qvex::render
