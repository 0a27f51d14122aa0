/*
 * Takes a ws URL apart into slices of the caller's text: characters are screened first, then the
 * scheme is cut off, the authority is split from the target, and last the port and the host are
 * checked. The result copies the slices into strings of its own, so it does not depend on the
 * input staying alive. Refusals made here have the kind InvalidAddress; a host that UrlHost
 * refuses keeps the error UrlHost gave.
 */
#include "kolvi/transport/ws_url.h"

#include <fmt/core.h>

#include <charconv>

#include "kolvi/transport/address.h"

namespace kolvi::transport {

namespace {

bool IsSchemeWs(std::string_view url) {
  if (url.size() < 5) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(url[0]) == 'w' && lower(url[1]) == 's' && url.substr(2, 3) == "://";
}

std::unexpected<Error> Invalid(std::string_view why) {
  return std::unexpected(Error(fmt::format("invalid URL: {}", why), ErrorKind::InvalidAddress));
}

}  // namespace

std::expected<WsUrl, Error> ParseWsUrl(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // Without the cast, a byte from 0x80 up would be negative where char is signed and be refused
    // as a blank.
    if (u <= 0x20 || u == 0x7f) return Invalid("blank or control character");
    if (c == '#') return Invalid("a fragment has no meaning in a ws URL");
  }
  if (!IsSchemeWs(url)) return Invalid("want ws://HOST[:PORT][/PATH][?QUERY]");
  std::string_view rest = url.substr(5);
  // "h:81?x=1" has no slash, so the query must end the authority too: authority "h:81", target
  // "?x=1".
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return Invalid("user information");

  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  // Brackets are tried first because the colons inside an IPv6 address would pass for the port's:
  // "[::1]:9900" gives host "[::1]" and port "9900".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed IPv6 bracket");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid("junk after the IPv6 address");
      port = after.substr(1);
      hasPort = true;
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  }

  WsUrl out;
  if (hasPort) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops quietly at the first character that is no digit, so the end pointer is what
    // refuses "80x"; the length limit refuses padding such as "000080".
    if (port.empty() || port.size() > 5 || ec != std::errc() || ptr != port.data() + port.size() ||
        value == 0 || value > 65535) {
      return Invalid(fmt::format("bad port {:?}", port));
    }
    out.port = static_cast<uint16_t>(value);
  }
  auto urlHost = UrlHost(host);
  if (!urlHost) return std::unexpected(std::move(urlHost.error()));
  out.host = std::move(*urlHost);
  out.hostHeader = std::string(authority);
  // A request target has to start with a slash, so "?x=1" becomes "/?x=1".
  out.target = target.empty()          ? "/"
               : target.front() == '?' ? "/" + std::string(target)
                                       : std::string(target);
  return out;
}

}  // namespace kolvi::transport
