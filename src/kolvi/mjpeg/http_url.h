#pragma once
// An http:// URL taken apart for a GET: the host as it stands in the URL, the
// port (80 when it names none), the Host header and the request target. The
// same checks as for the control service's ws:// URLs: blanks, control
// characters, a fragment, user information, a bad port or host are refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"

namespace kolvi::mjpeg {

struct HttpUrl {
  std::string host;  // URL form: IPv6 in brackets
  uint16_t port = 80;
  std::string hostHeader;  // the authority as given
  std::string target;      // path and query; "/" when the URL has neither
};

std::expected<HttpUrl, Error> ParseHttpUrl(std::string_view url);

}  // namespace kolvi::mjpeg
