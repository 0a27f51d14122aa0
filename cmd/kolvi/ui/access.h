#pragma once
// Who may use the page's server (and the recording proxy's socket). A browser on
// the same machine can be made to reach a loopback server by any site it visits:
// by a name that resolves to the loopback address (DNS rebinding, caught by the
// Host check), or by a form or script of a foreign page (caught by the Origin
// check on what changes things). Off loopback, anyone on the network could reach
// it, so a random token is asked for as well: in the first URL's query, then in a
// cookie the server sets.

#include <string>
#include <string_view>
#include <vector>

namespace kolvi_cli::ui {

struct AccessPolicy {
  // The Host header values taken ("127.0.0.1:8080"), compared without case.
  std::vector<std::string> hosts;
  // Listening on every address (0.0.0.0 or ::): the machine's own names and
  // addresses with `port` are taken too, looked up again when one is not in
  // `hosts` (an address the machine got after the start).
  bool anyOwnAddress = false;
  // The listening port: it names the token's cookie.
  unsigned short port = 0;
  // Empty: no token is asked for.
  std::string token;
};

struct RequestFacts {
  std::string_view method;  // "GET", "POST", ...
  std::string_view target;  // "/api/state?token=..."
  std::string_view host;    // the Host header ("" when absent)
  std::string_view origin;  // the Origin header ("" when absent)
  std::string_view cookie;  // the Cookie header
  bool upgrade = false;     // a WebSocket upgrade
};

struct AccessVerdict {
  int status = 200;           // 200 to go on; 401 or 403 to refuse
  std::string reason;         // for the refusal's body
  bool tokenInQuery = false;  // the token came in the query: set the cookie
};

AccessVerdict CheckAccess(const AccessPolicy& policy, const RequestFacts& request);

// The policy of a server on `address` (an IP address, without brackets) and
// `port`: the address's own Host forms, "localhost" too on loopback, and on every
// address (0.0.0.0, ::) the machine's own names and addresses, the address an
// own URL names first ("127.0.0.1:8080"). An empty token asks for none.
AccessPolicy ListenPolicy(std::string_view address, unsigned short port, std::string token);

// The Host values of `host` (an address in URL form, "[::1]", or a name) on
// `port`: "host:port", and the bare host on port 80, which browsers leave out.
std::vector<std::string> HostForms(std::string_view host, unsigned short port);

// The machine's own names and addresses in URL form: the host name (and its
// ".local" form), "localhost", and every interface's address, IPv6 in brackets.
// Loopback addresses come first.
std::vector<std::string> OwnHosts();

// The cookie that carries the token, named by the port: servers on other ports
// of the same host keep theirs.
std::string TokenCookieName(unsigned short port);
// The Set-Cookie value that carries the token.
std::string TokenCookie(std::string_view token, unsigned short port);

// Equal in a time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// 32 hexadecimal digits from /dev/urandom (std::random_device where it fails).
std::string NewToken();

// The value of `name` in a query string ("a=1&token=x"), or empty.
std::string QueryValue(std::string_view target, std::string_view name);

// The path of a target, without its query.
std::string_view TargetPath(std::string_view target);

}  // namespace kolvi_cli::ui
