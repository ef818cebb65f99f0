// Line shapes shared by the plain-text reports, so that a renderer reads like its layout.
#pragma once

#include <string>
#include <string_view>

namespace qvex::render {

// Collects the lines of one report. Every line ends with a newline; no shape writes blank lines.
class LineWriter {
 public:
  // The text, then a line of "-" as long as the text (or the given underline).
  void Heading(std::string_view text);
  void Heading(std::string_view text, std::string_view underline);
  // The text at the start of the line.
  void Label(std::string_view text);
  // Two blanks, the icon, one blank, the text. The OK icon brings its own blank, so it is
  // followed by two blanks in all; the warning icon by one.
  void Item(std::string_view icon, std::string_view text);
  // indent blanks (five unless given), the text.
  void Detail(std::string_view text, int indent = 5);
  // indent blanks, "- ", the value.
  void Entry(std::string_view value, int indent = 5);
  // The text as it is, on a line of its own.
  void Line(std::string_view text);

  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

}  // namespace qvex::render
