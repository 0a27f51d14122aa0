/*
 * Decides whether a request to the page's server is answered, and makes and carries the token this
 * rests on. CheckAccess() tests the host, then the token, then the origin, and the first test that
 * fails gives the verdict. A token found in the query is reported in the verdict, so that the
 * caller can answer with TokenCookie(); later requests then pass by the cookie alone. Nothing is
 * kept between calls: the policy and the facts of the request come in as arguments.
 */
#include "access.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

namespace kolvi_cli::ui {

namespace {

// The casts matter: std::tolower() is undefined for a negative char, which a byte above 127 can
// be.
bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The '=' must follow the name at once, so a cookie whose name merely starts with this one
    // does not match. The first match wins.
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return {};
}

}  // namespace

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

// The value is returned as it stands in the target, with no percent-decoding, and the first match
// wins. "token=" and a missing token both give an empty string.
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
    // Differences pile up in diff and the loop runs to the end: one unequal byte anywhere leaves a
    // bit set that no later byte can clear.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string NewToken() {
  std::array<unsigned char, 16> bytes{};
  bool filled = false;
  if (int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
    // A short read counts as a failure too, and then all 16 bytes are drawn again below.
    filled = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
  }
  if (!filled) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out;
  // Two digits for each byte, with a leading zero where needed (10 gives "0a"), so the token
  // always has 32.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string TokenCookie(std::string_view token) {
  // HttpOnly keeps the cookie from the page's scripts, and SameSite=Strict has the browser leave
  // it out of requests that start on other sites.
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, token);
}

AccessVerdict CheckAccess(const AccessPolicy& policy, const RequestFacts& request) {
  bool hostOk = std::any_of(policy.hosts.begin(), policy.hosts.end(),
                            [&](const std::string& h) { return SameNoCase(h, request.host); });
  if (!hostOk) return {403, "the Host header names another server", false};

  AccessVerdict verdict;
  if (!policy.token.empty()) {
    std::string fromQuery = QueryValue(request.target, "token");
    std::string fromCookie = CookieValue(request.cookie, kTokenCookie);
    // Both are checked, each in constant time, so timing tells nothing either way.
    bool queryOk = ConstantTimeEqual(fromQuery, policy.token);
    bool cookieOk = ConstantTimeEqual(fromCookie, policy.token);
    if (!queryOk && !cookieOk) return {401, "a valid token is needed", false};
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
      std::string_view rest = request.origin.substr(kScheme.size());
      originOk = std::any_of(policy.hosts.begin(), policy.hosts.end(),
                             [&](const std::string& h) { return SameNoCase(h, rest); });
    }
    if (!originOk) return {403, "the request comes from another site's page", false};
  }
  return verdict;
}

}  // namespace kolvi_cli::ui
