/*
 * Decides whether a request to the page's server is served or refused with 401 or 403.
 * ListenPolicy turns the listening address into a list of accepted Host values, and CheckAccess
 * holds each request against that policy: first Host, then the token, then Origin for requests
 * that may change something. OwnHosts and HostForms serve both steps, so names found at the start
 * and names looked up later have the same form. The token's cookie is written and read under one
 * name, made from the port.
 */
#include "access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <random>

namespace kolvi_cli::ui {

namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which a header byte above
           // 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the first match in a header such as "a=1; kolvi_token_8080=ab". A cookie that is absent
// and one with an empty value both give an empty string.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    // The last part needs its own case: npos + 1 wraps to 0, and the loop would read the same
    // header for ever.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test keeps the index below in range, and the '=' test keeps "kolvi_token_80" from
    // matching "kolvi_token_8080".
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return {};
}

bool Taken(const std::vector<std::string>& hosts, std::string_view host) {
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& h) { return SameNoCase(h, host); });
}

// One of the machine's own names or addresses with the listening port.
bool OwnHost(unsigned short port, std::string_view host) {
  // Reads the interfaces anew on each call, so CheckAccess comes here only when the policy's fixed
  // list has no match.
  for (const std::string& own : OwnHosts()) {
    if (Taken(HostForms(own, port), host)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> HostForms(std::string_view host, unsigned short port) {
  std::vector<std::string> out{fmt::format("{}:{}", host, port)};
  if (port == 80) out.emplace_back(host);
  return out;
}

std::vector<std::string> OwnHosts() {
  // Three lists, joined at the end, keep the order: loopback addresses, then names, then the other
  // addresses.
  std::vector<std::string> loopback, names{"localhost"}, others;
  // The last byte is never handed to gethostname, so the text ends in a zero even if a long name
  // is cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    names.emplace_back(name);
    // The form a tablet on the same network finds it by (multicast DNS).
    if (std::string_view(name).find('.') == std::string_view::npos) {
      names.push_back(std::string(name) + ".local");
    }
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface without an address is listed with a null pointer.
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      std::string host;
      bool isLoopback = false;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) continue;
        host = text;
        isLoopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        // Without the zone: browsers take no "%wlan0" in a Host.
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) continue;
        // The brackets keep the address's colons apart from the port's: "[::1]:8080".
        host = fmt::format("[{}]", text);
        isLoopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
      } else {
        continue;
      }
      auto& to = isLoopback ? loopback : others;
      // Link-local IPv6 addresses of two interfaces can be equal once the zone is left out.
      if (std::find(to.begin(), to.end(), host) == to.end()) to.push_back(host);
    }
    ::freeifaddrs(list);
  }
  loopback.insert(loopback.end(), names.begin(), names.end());
  loopback.insert(loopback.end(), others.begin(), others.end());
  return loopback;
}

AccessPolicy ListenPolicy(std::string_view address, unsigned short port, std::string token) {
  AccessPolicy policy;
  policy.port = port;
  policy.token = std::move(token);
  std::string text(address);
  in_addr v4{};
  in6_addr v6{};
  // Text that is neither IPv6 nor IPv4 leaves both flags false, and is then accepted as a Host
  // just as it was given.
  bool isV6 = ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
  bool isV4 = !isV6 && ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
  bool loopback = (isV4 && (ntohl(v4.s_addr) >> 24) == 127) || (isV6 && IN6_IS_ADDR_LOOPBACK(&v6));
  policy.anyOwnAddress =
      (isV4 && v4.s_addr == htonl(INADDR_ANY)) || (isV6 && IN6_IS_ADDR_UNSPECIFIED(&v6));
  auto add = [&policy, port](std::string_view host) {
    for (std::string& form : HostForms(host, port)) policy.hosts.push_back(std::move(form));
  };
  if (policy.anyOwnAddress) {
    for (const std::string& own : OwnHosts()) add(own);
    // Said even where the interfaces could not be read, and as the one given.
    add(isV6 ? "[::]" : "0.0.0.0");
    return policy;
  }
  add(isV6 ? "[" + text + "]" : text);
  if (loopback) add("localhost");
  return policy;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

// The first match wins, and the value is returned as sent, with no percent-decoding. A token from
// NewToken is plain hexadecimal and needs none.
std::string QueryValue(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return {};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length of a token is no secret; its digits are.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered over the full length, with no early return: one differing bit
    // anywhere leaves diff nonzero.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string NewToken() {
  std::array<unsigned char, 16> bytes{};
  bool filled = false;
  if (int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
    // A short read counts as a failure, and the fallback then fills all 16 bytes again.
    filled = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
  }
  if (!filled) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string TokenCookieName(unsigned short port) { return fmt::format("kolvi_token_{}", port); }

// HttpOnly hides the token from the page's scripts, and SameSite=Strict keeps the browser from
// sending it with requests that other sites start. With no expiry given, it is a session cookie.
std::string TokenCookie(std::string_view token, unsigned short port) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", TokenCookieName(port), token);
}

AccessVerdict CheckAccess(const AccessPolicy& policy, const RequestFacts& request) {
  auto hostOk = [&policy](std::string_view host) {
    if (Taken(policy.hosts, host)) return true;
    // Covers an address gained after the start, on a server that listens on all of them. An absent
    // Host is an empty string and skips the lookup.
    return policy.anyOwnAddress && !host.empty() && OwnHost(policy.port, host);
  };
  if (!hostOk(request.host)) return {403, "the Host header names another server", false};

  AccessVerdict verdict;
  if (!policy.token.empty()) {
    std::string fromQuery = QueryValue(request.target, "token");
    std::string fromCookie = CookieValue(request.cookie, TokenCookieName(policy.port));
    // Both are checked, each in constant time, so timing tells nothing either way.
    bool queryOk = ConstantTimeEqual(fromQuery, policy.token);
    bool cookieOk = ConstantTimeEqual(fromCookie, policy.token);
    // Either one is enough, so an old cookie from an earlier token does not block a URL that
    // carries the right one.
    if (!queryOk && !cookieOk) return {401, "a valid token is needed", false};
    // Tells the caller to set the cookie, so that later requests can do without the token in their
    // URL.
    verdict.tokenInQuery = queryOk;
  }

  // What changes something, and the push socket, only from the page itself. A
  // request without Origin is no browser's (they send it on every POST and
  // upgrade), so scripts may leave it out.
  bool guarded = request.upgrade || (request.method != "GET" && request.method != "HEAD");
  if (guarded && !request.origin.empty()) {
    bool originOk = false;
    constexpr std::string_view kScheme = "http://";
    if (request.origin.size() > kScheme.size() &&
        SameNoCase(request.origin.substr(0, kScheme.size()), kScheme)) {
      originOk = hostOk(request.origin.substr(kScheme.size()));
    }
    if (!originOk) return {403, "the request comes from another site's page", false};
  }
  return verdict;
}

}  // namespace kolvi_cli::ui
