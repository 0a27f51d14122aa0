#pragma once
// A ws:// URL taken apart for dialling: the host as the resolver wants it, the port,
// the Host header and the request target. Nothing is escaped; what cannot stand in
// a URL (blanks, control characters, a fragment, user information, a bad port or
// host) is refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"

namespace kolvi::transport {

struct WsUrl {
  std::string host;        // URL form: IPv6 in brackets
  uint16_t port = 80;      // 80 when the URL names none
  std::string hostHeader;  // the authority as given: host, or host:port
  std::string target;      // path and query; "/" when the URL has neither
};

std::expected<WsUrl, Error> ParseWsUrl(std::string_view url);

}  // namespace kolvi::transport
