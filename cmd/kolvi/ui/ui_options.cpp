/*
 * Reads the command line into a UiOptions and derives the addresses the rest of the program uses
 * from it. ParseUiOptions checks the form of each value as it meets it and leaves the connection
 * options to a final check once all words are read. CheckRecordDir is separate because it looks at
 * the file system, and the caller runs it after parsing has succeeded. The URL methods expect
 * options that passed the parser.
 */
#include "ui_options.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kolvi/mjpeg/http_url.h"
#include "kolvi/transport/address.h"
#include "picture_options.h"

namespace kolvi_cli::ui {

// The caller appends the help of the common options. The defaults are written out as text here, so
// a changed default in UiOptions has to be changed here too.
const char* const kUiUsage =
    "usage: kolvi ui [OPTIONS]\n"
    "\n"
    "Serves a web page for the telescope on a local port: the link's state, the\n"
    "camera (relayed), the last packet of every command, a log of every packet, a\n"
    "form to send requests, and recordings. Open the URL it prints. Ends on SIGINT\n"
    "or SIGTERM.\n"
    "\n"
    "  --listen ADDR:PORT   where the page is served (default 127.0.0.1:8080); any\n"
    "                       address but loopback needs the token the URL carries\n"
    "  --require-token      ask for the token on loopback too\n"
    "  --record-dir DIR     where recordings started from the page go (default .)\n"
    "  --stream-url URL     the camera stream (default\n"
    "                       http://ADDRESS:8092/secondstream)\n"
    "\n";

std::string UiOptions::HostPort() const {
  std::string host =
      listenAddress.is_v6() ? "[" + listenAddress.to_string() + "]" : listenAddress.to_string();
  return fmt::format("{}:{}", host, listenPort);
}

std::string UiOptions::ControlUrl() const {
  if (!common.url.empty()) return common.url;
  // An address UrlHost cannot turn into a host is used as it was typed.
  std::string host = kolvi::transport::UrlHost(common.address).value_or(common.address);
  return fmt::format("ws://{}:9900/?client_id={}", host, common.clientID);
}

std::string UiOptions::StreamUrl() const {
  if (!streamUrl.empty()) return streamUrl;
  std::string host = kolvi::transport::UrlHost(common.address).value_or(common.address);
  return fmt::format("http://{}:{}{}", host, kStreamPort, kStreamPath);
}

namespace {

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8080" gives
// "[::1]", stripped to "::1", and port 8080. Host names such as localhost are refused, and `o` is
// changed only when both parts are good.
std::expected<void, std::string> ParseListen(const std::string& text, UiOptions& o) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected("want ADDRESS:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
  auto address = kolvi::net::ip::make_address(host, ec);
  if (ec) return std::unexpected("not an IPv4 or IPv6 address: " + host);
  auto port = ParseUint32(text.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return std::unexpected("not a port from 1 to 65535");
  o.listenAddress = address;
  o.listenPort = static_cast<unsigned short>(*port);
  return {};
}

}  // namespace

std::expected<UiOptions, std::string> ParseUiOptions(SubcommandArgs words, bool& help) {
  Args args(words);
  UiOptions o;
  std::string value;
  help = false;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      // Returns before the connection options are checked, so help needs no valid address. The
      // caller must look at `help` before using the options.
      help = true;
      return o;
    }
    if (ParseCommonOption(args, o.common, kUiGroups)) continue;
    if (args.Value("--listen", value)) {
      if (args.failed()) break;
      if (auto ok = ParseListen(value, o); !ok) args.Fail("--listen " + value + ": " + ok.error());
    } else if (args.Flag("--require-token")) {
      o.requireToken = true;
    } else if (args.Value("--record-dir", value)) {
      if (!args.failed() && value.empty()) args.Fail("--record-dir must not be empty");
      o.recordDir = value;
    } else if (args.Value("--stream-url", value)) {
      if (args.failed()) break;
      if (auto url = kolvi::mjpeg::ParseHttpUrl(value); !url) {
        args.Fail("--stream-url " + value + ": " + url.error().message());
      }
      o.streamUrl = value;
    } else {
      args.Fail("unexpected argument " + args.Next());
    }
  }
  // Comes before the connection check, so a bad argument is reported rather than what
  // FinishConnectionOptions would say about half-read options.
  if (args.failed()) return std::unexpected(args.error());
  if (auto bad = FinishConnectionOptions(o.common)) return std::unexpected(*bad);
  return o;
}

std::expected<void, std::string> CheckRecordDir(const std::string& dir) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("--record-dir {}: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected("--record-dir " + dir + ": not a directory");
  // Creating a file in a directory takes search permission as well as write permission, hence both
  // bits.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected(fmt::format("--record-dir {}: no recording can be made there: {}", dir,
                                       std::strerror(errno)));
  }
  return {};
}

}  // namespace kolvi_cli::ui
