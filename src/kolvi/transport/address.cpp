#include "kolvi/transport/address.h"

#include <arpa/inet.h>

#include <fmt/core.h>

namespace kolvi::transport {

namespace {

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// RFC 1123 host name: dot-separated labels of letters, digits and inner hyphens,
// 1 to 63 characters each, 253 in all; one trailing dot is allowed.
bool IsHostName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  while (true) {
    size_t dot = s.find('.');
    std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsLabelChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::expected<std::string, Error> UrlHost(std::string_view address) {
  std::string s(address);
  if (IsIPv4(s)) return s;
  if (IsIPv6(s)) return "[" + s + "]";
  if (s.size() > 2 && s.front() == '[' && s.back() == ']' && IsIPv6(s.substr(1, s.size() - 2))) {
    return s;
  }
  // Every IPv4 form that inet_pton refuses but a resolver might take ("10.1",
  // "0x7f.1") is all digits, dots and hex letters; only dotted quads are accepted.
  bool numeric = !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos;
  if (!numeric && IsHostName(s)) return s;
  return std::unexpected(Error(
      fmt::format("invalid address {:?}: want a host name, an IPv4 address or an IPv6 address",
                  address),
      ErrorKind::InvalidAddress));
}

}  // namespace kolvi::transport
