#include "options.h"

#include <charconv>
#include <cmath>

#include "kolvi/transport/address.h"
#include "kolvi/transport/ws_url.h"

namespace kolvi_cli {

const char* const kCommonHelp =
    "Common options:\n"
    "  --addr ADDRESS     the telescope: host name, IPv4 or IPv6 address (default\n"
    "                     192.168.88.1); the control service is ws://ADDRESS:9900\n"
    "  --url URL          any other endpoint, ws://HOST[:PORT][/PATH][?QUERY]\n"
    "  --client-id ID     the client id in the URL and every packet (default kolvi)\n"
    "  --timeout SECONDS  how long to wait for an answer (default 10)\n"
    "  --module N         the module of requests (default: from the command number)\n"
    "  --json             JSON output instead of the text form\n"
    "  --show-secrets     show passwords, keys and tokens instead of \"***\"\n";

std::optional<uint32_t> ParseUint32(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > 86400) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(seconds * 1000)));
}

bool ParseCommonOption(Args& args, CommonOptions& options) {
  std::string value;
  if (args.Value("--addr", value)) {
    if (args.failed()) return true;
    if (auto host = kolvi::transport::UrlHost(value); !host) {
      args.Fail("--addr " + value + ": " + host.error().message());
    }
    options.address = value;
    return true;
  }
  if (args.Value("--url", value)) {
    if (args.failed()) return true;
    if (auto url = kolvi::transport::ParseWsUrl(value); !url) {
      args.Fail("--url " + value + ": " + url.error().message());
    }
    options.url = value;
    return true;
  }
  if (args.Value("--client-id", value)) {
    // It goes into the URL's query as given, so only what cannot change the URL.
    for (char c : value) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
      if (!ok) {
        args.Fail("--client-id " + value + ": only letters, digits and -_.~ are allowed");
        return true;
      }
    }
    if (!args.failed() && value.empty()) args.Fail("--client-id must not be empty");
    options.clientID = value;
    return true;
  }
  if (args.Value("--timeout", value)) {
    if (args.failed()) return true;
    if (auto t = ParseSeconds(value)) {
      options.timeout = *t;
    } else {
      args.Fail("--timeout " + value + ": not a number of seconds above 0 (at most 86400)");
    }
    return true;
  }
  if (args.Value("--module", value)) {
    if (args.failed()) return true;
    if (auto m = ParseUint32(value)) {
      options.module = *m;
    } else {
      args.Fail("--module " + value + ": not a module number");
    }
    return true;
  }
  if (args.Flag("--json")) {
    options.json = true;
    return true;
  }
  if (args.Flag("--show-secrets")) {
    options.showSecrets = true;
    return true;
  }
  return false;
}

std::expected<void, kolvi::Error> Open(kolvi::transport::Client& client,
                                       const CommonOptions& options) {
  auto opened =
      options.url.empty() ? client.Connect(options.address) : client.ConnectURL(options.url);
  if (!opened) return std::unexpected(kolvi::Error("connect", opened.error()));
  return {};
}

}  // namespace kolvi_cli
