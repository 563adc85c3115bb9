// JSON output: strings quoted and escaped so that any file name gives valid JSON.
#pragma once

#include <string>
#include <string_view>

namespace Sctool {

// The quoted JSON string of `text`: quotes, backslashes and control characters escaped, and
// each byte that is not part of well-formed UTF-8 replaced by \ufffd.
std::string JsonString(std::string_view text);

}  // namespace Sctool
