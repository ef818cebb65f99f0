// Line shapes shared by the plain-text reports.
#include "render/lines.h"

namespace qvex::render {

// Appends report lines to one string in call order, each shape ending its own line; the default
// underline takes one dash per byte, so "qKarpenter" gets ten.
void LineWriter::Heading(std::string_view text) { Heading(text, std::string(text.size(), '-')); }

void LineWriter::Heading(std::string_view text, std::string_view underline) {
  Line(text);
  Line(underline);
}

void LineWriter::Label(std::string_view text) { Line(text); }

void LineWriter::Item(std::string_view icon, std::string_view text) {
  out_ += "  ";
  out_ += icon;
  out_ += ' ';
  out_ += text;
  out_ += '\n';
}

void LineWriter::Detail(std::string_view text, int indent) {
  // The indent must not be negative, as the cast to size_t would turn it into a huge count.
  out_.append(static_cast<size_t>(indent), ' ');
  out_ += text;
  out_ += '\n';
}

void LineWriter::Entry(std::string_view value, int indent) {
  out_.append(static_cast<size_t>(indent), ' ');
  out_ += "- ";
  out_ += value;
  out_ += '\n';
}

void LineWriter::Line(std::string_view text) {
  out_ += text;
  out_ += '\n';
}

}  // namespace qvex::render
