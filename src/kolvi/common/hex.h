#pragma once
// Bytes written as hexadecimal digits, as the commands take them on their command
// lines ("0a 1b", "0a:1b", "0A1B").

#include <optional>
#include <string>
#include <string_view>

namespace kolvi {

// Hex digits in pairs, blanks and colons ignored; an odd count or another
// character fails.
inline std::optional<std::string> ParseHex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == ':') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace kolvi
