#pragma once
// What the raw readers of a load peer's flood share: the URL taken apart, and the
// command number read straight off a packet's bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

constexpr uint32_t kFloodCmd = 15234;
constexpr uint32_t kEndCmd = 15299;

struct Target {
  std::string host;
  uint16_t port = 80;
  std::string authority;
  std::string path = "/";
};

inline bool ParseUrl(std::string_view url, Target& t) {
  if (!url.starts_with("ws://")) return false;
  url.remove_prefix(5);
  size_t slash = url.find_first_of("/?");
  t.authority = std::string(url.substr(0, slash));
  if (slash != std::string_view::npos) {
    t.path = std::string(url.substr(slash));
    if (t.path.front() == '?') t.path = "/" + t.path;
  }
  size_t colon = t.authority.rfind(':');
  size_t bracket = t.authority.rfind(']');
  t.host = t.authority;
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    t.host = t.authority.substr(0, colon);
    t.port = static_cast<uint16_t>(std::stoul(t.authority.substr(colon + 1)));
  }
  return !t.host.empty();
}

// Reads varint at p; returns false past the end.
inline bool Varint(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    unsigned char b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The packet's field 5 (cmd), walking the fields before it; 0 if absent.
inline uint32_t CmdOf(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    uint64_t tag = 0, v = 0;
    if (!Varint(p, end, tag)) return 0;
    switch (tag & 7) {
      case 0:
        if (!Varint(p, end, v)) return 0;
        if ((tag >> 3) == 5) return static_cast<uint32_t>(v);
        break;
      case 1: p += 8; break;
      case 2:
        if (!Varint(p, end, v) || v > static_cast<uint64_t>(end - p)) return 0;
        p += v;
        break;
      case 5: p += 4; break;
      default: return 0;
    }
  }
  return 0;
}

}  // namespace bench
