// Small string helpers shared by every package.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvex::base {

// s in double quotes as the messages quote names and paths: \" \\ \n \r \t escaped, other
// control bytes and bytes that are not valid UTF-8 as \x.., the C1 controls (U+0080 to U+009F,
// which some terminals obey as escape sequences) as \u00.. (other valid UTF-8 passes through
// unchanged).
std::string quote(std::string_view s);

// s as it is when it holds no control character (C0, DEL, C1) and no byte that is not valid
// UTF-8, else quote(s). For a value the operator gave that a message shows bare (a path after
// "open ", a profile name after "profile, "): an ordinary value reads as it always has, and one
// with a line break or an escape sequence can neither forge a line of the terminal or the run log
// nor drive the terminal.
std::string bareOrQuoted(std::string_view s);

// s as one word of a POSIX shell command line, for commands the program suggests to the
// operator: bare when it holds only characters no shell treats specially, else in single quotes
// (a single quote inside written as '\'').
std::string ShellQuote(std::string_view s);

// Text from elsewhere (a remote command's output) made safe to print on a terminal: control
// characters other than newline and tab, and the C1 controls encoded in UTF-8 (U+0080 to U+009F),
// written as \xNN and \u00NN, so that the text cannot move the cursor, clear the screen, retitle
// the terminal or overwrite lines printed before it. Everything else passes unchanged.
std::string VisibleControls(std::string_view text);

// How many terminal columns UTF-8 text takes: most characters one, East Asian wide ones and
// emoji two, combining marks none. Bytes that are not valid UTF-8 count one each.
std::size_t DisplayWidth(std::string_view text);

// The longest start of text that takes at most width columns, never ending inside a character.
std::string CutToWidth(std::string_view text, std::size_t width);

// A byte count for messages: "64 MiB" when it is a whole number of MiB, else "100000 bytes".
std::string SizeText(std::size_t bytes);

// s with every occurrence of from replaced by to, left to right; what to brings in is not
// searched again, so to may contain from.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

// ASCII case-insensitive equality (header names, JSON member names).
bool EqualFold(std::string_view a, std::string_view b);

// s without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r). Unicode spaces
// beyond ASCII (U+0085, U+00A0, ...) stay.
std::string_view TrimSpace(std::string_view s);

// s without the leading and trailing bytes that occur in cutset, byte by byte:
// Trim(line, " \t") trims blanks and tabs only.
std::string_view Trim(std::string_view s, std::string_view cutset);

// s without the leading bytes that occur in cutset.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);

}  // namespace qvex::base
