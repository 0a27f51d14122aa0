#pragma once
// The telescope's address as it may stand in a URL: a host name, an IPv4 address
// or an IPv6 address. Anything else could change the port or path of the URLs
// built from it, so it is refused before anything is sent.

#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"

namespace kolvi::transport {

// Returns the address in the form it takes in a URL's authority (IPv6 in brackets),
// or an error saying why it is not a valid address.
std::expected<std::string, Error> UrlHost(std::string_view address);

// The URL form of an address as a resolver takes it: without the brackets of IPv6.
inline std::string ResolverHost(std::string_view urlHost) {
  if (urlHost.size() >= 2 && urlHost.front() == '[' && urlHost.back() == ']') {
    urlHost = urlHost.substr(1, urlHost.size() - 2);
  }
  return std::string(urlHost);
}

}  // namespace kolvi::transport
