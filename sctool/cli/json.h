// JSON output: strings quoted and escaped so that any file name gives valid JSON.
#pragma once

#include <string>
#include <string_view>

namespace Sctool {

// The quoted JSON string of `text`: quotes, backslashes and control characters escaped, and
// each byte XX that is not part of well-formed UTF-8 as the lone surrogate \udcXX, so that
// names keep their bytes.
std::string JsonString(std::string_view text);

// A JSON number for a double: the shortest text that reads back as the same value.
std::string JsonNumber(double value);

// `text` in double quotes for a terminal: well-formed UTF-8 as it is; quotes, backslashes,
// control characters and bytes that are not UTF-8 as \", \\ and \xNN.
std::string QuotedText(std::string_view text);

// A file name for a message: as it is, or as QuotedText when it holds a control character or a
// byte that is not UTF-8, so that no name can break a line or drive the terminal.
std::string DisplayName(std::string_view name);

// `text` with each control character as \xNN: a message whose names came in raw still cannot
// break its line or drive the terminal.
std::string EscapeControls(std::string_view text);

}  // namespace Sctool
