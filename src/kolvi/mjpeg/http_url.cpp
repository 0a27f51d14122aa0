#include "kolvi/mjpeg/http_url.h"

#include "kolvi/transport/ws_url.h"

namespace kolvi::mjpeg {

std::expected<HttpUrl, Error> ParseHttpUrl(std::string_view url) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string scheme;
  for (char c : url.substr(0, url.find("://"))) scheme += lower(c);
  if (url.find("://") == std::string_view::npos || scheme != "http") {
    return std::unexpected(Error(scheme == "https" ? "invalid URL: https is not supported"
                                                   : "invalid URL: want http://HOST[:PORT][/PATH]",
                                 ErrorKind::InvalidAddress));
  }
  // After the scheme an http URL is read as a ws URL is: the checks are the same.
  auto parsed = transport::ParseWsUrl("ws" + std::string(url.substr(4)));
  if (!parsed) return std::unexpected(parsed.error());
  return HttpUrl{.host = std::move(parsed->host),
                 .port = parsed->port,
                 .hostHeader = std::move(parsed->hostHeader),
                 .target = std::move(parsed->target)};
}

}  // namespace kolvi::mjpeg
