/*
 * Reads the options the subcommands share, checks them and opens the connection they describe.
 * ParseCommonOption runs on the words of the command line and fills a CommonOptions;
 * FinishConnectionOptions must come after the last word, since only then is it known whether the
 * environment has a say. Both use the same address and URL checks, so a variable is held to the
 * same rules as an option. A non-empty url takes precedence over the address wherever the target
 * is chosen.
 */
#include "options.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kolvi/transport/address.h"
#include "kolvi/transport/ws_url.h"

namespace kolvi_cli {

namespace {

// "HOST:PORT" or "[V6]:PORT": an address with a port, which --addr does not take.
bool HasPort(std::string_view value) {
  // Inside brackets the colons belong to the address, so only "]:" marks a port, as in
  // "[fe80::1]:9900".
  if (value.starts_with("[")) return value.find("]:") != std::string_view::npos;
  size_t colon = value.find(':');
  // Exactly one colon means HOST:PORT; "fe80::1" has more and passes as a bare IPv6 address.
  return colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> CheckAddressOption(std::string_view what, const std::string& value) {
  // Tested before UrlHost so that the user gets the hint about --url instead of a general parse
  // error.
  if (HasPort(value)) {
    return fmt::format(
        "{} {}: takes a host alone, without a port; for another port use --url "
        "ws://{}/?client_id=kolvi",
        what, value, value);
  }
  if (auto host = kolvi::transport::UrlHost(value); !host) {
    return fmt::format("{} {}: {}", what, value, host.error().message());
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> CheckUrl(std::string_view what, const std::string& value) {
  if (auto url = kolvi::transport::ParseWsUrl(value); !url) {
    return fmt::format("{} {}: {}", what, value, url.error().message());
  }
  return std::nullopt;
}

}  // namespace

std::string CommonHelp(unsigned groups) {
  std::string out = "Common options:\n";
  // groups is a set of OptionGroup bits. A subcommand should pass the same set here and to
  // ParseCommonOption, or its help and the options it takes drift apart.
  if (groups & kConnectionOptions) {
    out +=
        "  --addr ADDRESS     the telescope: host name, IPv4 or IPv6 address (default\n"
        "                     KOLVI_ADDR, else 192.168.88.1); the control service is\n"
        "                     ws://ADDRESS:9900 (for another port, --url)\n"
        "  --url URL          any other endpoint, ws://HOST[:PORT][/PATH][?QUERY]\n"
        "                     (default KOLVI_URL); not with --addr\n"
        "  --client-id ID     the client id in the URL and every packet (default kolvi)\n"
        "  --connect-timeout SECONDS  how long resolving, connecting and the handshake\n"
        "                     may take together (default 10)\n";
  }
  if (groups & kTimeoutOption) {
    out += "  --timeout SECONDS  how long to wait for an answer (default 10)\n";
  }
  if (groups & kModuleOption) {
    out += "  --module N         the module of requests (default: from the command number)\n";
  }
  if (groups & kOutputOptions) {
    out +=
        "  --json             JSON output instead of the text form\n"
        "  --emit-defaults    in JSON, fields at their default value too (\"code\":0)\n"
        "  --show-secrets     show passwords, keys and tokens instead of \"***\"\n";
  }
  return out;
}

std::string ControlUrl(const CommonOptions& options) {
  // A given URL is returned as typed, with no port or client id added.
  if (!options.url.empty()) return options.url;
  auto host = kolvi::transport::UrlHost(options.address);
  return "ws://" + host.value_or(options.address) + ":9900/?client_id=" + options.clientID;
}

std::optional<std::string> FinishConnectionOptions(CommonOptions& options) {
  if (options.addressGiven && options.urlGiven) {
    return "--addr and --url exclude each other: give one";
  }
  // Either option on the command line silences both variables, even when the two variables
  // conflict with each other.
  if (options.addressGiven || options.urlGiven) return std::nullopt;
  const char* addr = std::getenv("KOLVI_ADDR");
  const char* url = std::getenv("KOLVI_URL");
  // A variable that is set but empty counts as unset.
  bool haveAddr = addr && *addr, haveUrl = url && *url;
  if (haveAddr && haveUrl) {
    return "KOLVI_ADDR and KOLVI_URL are both set: unset one, or give --addr or --url";
  }
  if (haveAddr) {
    if (auto bad = CheckAddressOption("KOLVI_ADDR", addr)) return bad;
    options.address = addr;
  } else if (haveUrl) {
    if (auto bad = CheckUrl("KOLVI_URL", url)) return bad;
    // The address keeps its default here, which does no harm because url is looked at first.
    options.url = url;
  }
  return std::nullopt;
}

std::optional<uint32_t> ParseUint32(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" is refused; so are "-1", " 5" and 4294967296, which
  // is one too large.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars also reads "inf" and "nan" as doubles; the isfinite test turns them away before the
  // rounding below.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > 86400) {
    return std::nullopt;
  }
  // Rounds to whole milliseconds but never to zero: 2.5 gives 2500, while 0.0004 rounds to 0 and
  // is raised to 1.
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(seconds * 1000)));
}

// True means that the word was one of these options, even if its value was bad; the caller has to
// look at args.failed() as well. False leaves the word for the subcommand's own options.
bool ParseCommonOption(Args& args, CommonOptions& options, unsigned groups) {
  std::string value;
  if ((groups & kOutputOptions) && args.Flag("--json")) {
    options.json = true;
    return true;
  }
  if ((groups & kOutputOptions) && args.Flag("--show-secrets")) {
    options.showSecrets = true;
    return true;
  }
  if ((groups & kOutputOptions) && args.Flag("--emit-defaults")) {
    options.emitDefaults = true;
    return true;
  }
  // Options of groups not given are not taken here: the subcommand refuses them as unknown.
  if ((groups & kTimeoutOption) && args.Value("--timeout", value)) {
    // The option was recognised but its value could not be taken, so the settings keep what they
    // had.
    if (args.failed()) return true;
    if (auto t = ParseSeconds(value)) {
      options.timeout = *t;
    } else {
      args.Fail("--timeout " + value + ": not a number of seconds above 0 (at most 86400)");
    }
    return true;
  }
  if ((groups & kModuleOption) && args.Value("--module", value)) {
    if (args.failed()) return true;
    if (auto m = ParseUint32(value)) {
      options.module = m;
    } else {
      args.Fail("--module " + value + ": not a module number");
    }
    return true;
  }
  if ((groups & kConnectionOptions) == 0) return false;
  if (args.Value("--addr", value)) {
    if (args.failed()) return true;
    if (auto bad = CheckAddressOption("--addr", value)) args.Fail(*bad);
    // Stored even when the check failed; args is marked failed by then, so the value must not be
    // used.
    options.address = value;
    options.addressGiven = true;
    return true;
  }
  if (args.Value("--url", value)) {
    if (args.failed()) return true;
    if (auto bad = CheckUrl("--url", value)) args.Fail(*bad);
    options.url = value;
    options.urlGiven = true;
    return true;
  }
  if (args.Value("--connect-timeout", value)) {
    if (args.failed()) return true;
    if (auto t = ParseSeconds(value)) {
      options.connectTimeout = *t;
    } else {
      args.Fail("--connect-timeout " + value + ": not a number of seconds above 0 (at most 86400)");
    }
    return true;
  }
  if (args.Value("--client-id", value)) {
    // It goes into the URL's query as given, so only what cannot change the URL.
    for (char c : value) {
      // These are the characters a URL leaves unreserved; an "&" or "#" would end the client_id
      // value early.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
      if (!ok) {
        args.Fail("--client-id " + value + ": only letters, digits and -_.~ are allowed");
        return true;
      }
    }
    // Skipped when args has already failed, so that a value that could not be read is not reported
    // as empty too.
    if (!args.failed() && value.empty()) args.Fail("--client-id must not be empty");
    options.clientID = value;
    return true;
  }
  return false;
}

kolvi::transport::ClientOptions LinkOptions(const CommonOptions& options) {
  kolvi::transport::ClientOptions o;
  // Only the connect time-out goes to the link; options.timeout, the wait for an answer, is not
  // passed on here.
  o.handshakeTimeout = options.connectTimeout;
  o.declinedWithStatus = true;
  return o;
}

std::expected<void, kolvi::Error> Open(kolvi::transport::Client& client,
                                       const CommonOptions& options) {
  auto opened =
      options.url.empty() ? client.Connect(options.address) : client.ConnectURL(options.url);
  if (!opened) return std::unexpected(kolvi::Error("connect", opened.error()));
  return {};
}

}  // namespace kolvi_cli
