/*
 * Converts between byte strings and hexadecimal text: ToHex writes spaced uppercase pairs, which
 * Hex reads back to the same bytes.
 */
#pragma once
// Byte strings written as hexadecimal in tests: Hex("08 AC 02").

#include <string>
#include <string_view>

namespace testing_support {

inline std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    // A skipped character leaves `high` alone, so a pair may be split by a space; a last digit
    // without a partner adds nothing.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned keeps the shift within 0 to 15: byte 0xAC gives indexes 10 and 12, "AC".
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace testing_support
