/*
 * Turns the arguments after `record`, and failing an address there two environment variables, into
 * a RecordOptions or into an error text naming what was wrong. One pass from left to right fills
 * the options; rules that concern several arguments at once are checked after it, when all of them
 * have been seen. The helpers for seconds, numbers and listen addresses accept a text only when
 * the whole of it fits. No file or connection is opened here, and whether the --listen address is
 * a real IP address is left to the caller.
 */
#include "record_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kolvi::record {

namespace {

// std::from_chars also reads "inf" and "nan", so isfinite has to turn them away. The upper limit
// of 1e7 keeps the later conversion in Millis far inside int64_t: at most 10,000,000,000 ms.
std::optional<double> Seconds(const std::string& text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The pointer test refuses trailing text: for "5s" parsing stops at the "s", short of the end.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v) || v <= 0 ||
      v > 1e7) {
    return std::nullopt;
  }
  return v;
}

// Used with unsigned types, for which from_chars takes no minus sign. A value too large for T
// comes back as an error, not wrapped round: "70000" as an unsigned short gives nullopt.
template <typename T>
std::optional<T> Number(std::string_view text) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Rounds to the nearest millisecond instead of cutting off, so a product that lands just under a
// whole number loses nothing; 2.5 gives 2500.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

}  // namespace

// Brackets are looked for first, because the colons inside them belong to the address.
// "[::1]:9000" has its "]" at index 4, so host is the 3 characters "::1", rest is ":9000" and port
// is "9000".
std::expected<ListenAddress, std::string> ParseListen(const std::string& text) {
  ListenAddress out;
  std::string_view host = text, port;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string::npos) return std::unexpected("--listen " + text + ": no closing ]");
    host = std::string_view(text).substr(1, close - 1);
    std::string_view rest = std::string_view(text).substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return std::unexpected("--listen " + text + ": junk after ]");
      port = rest.substr(1);
    }
  } else if (size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = std::string_view(text).substr(0, colon);
    port = std::string_view(text).substr(colon + 1);
  }
  out.address = std::string(host);
  // Catches "[]" and ":9000", which both leave the host empty.
  if (out.address.empty()) return std::unexpected("--listen " + text + ": no address");
  if (!port.empty() || text.ends_with(":")) {
    // Ports above 65535 fail inside Number as out of range; 0 parses, so it needs its own test.
    auto p = Number<unsigned short>(port);
    if (!p || *p == 0) return std::unexpected("--listen " + text + ": bad port");
    out.port = *p;
  }
  return out;
}

// The first bad argument ends the parse with an error, even after --help. A repeated option
// overwrites its earlier value, except --as and --map, which add up.
std::expected<RecordOptions, std::string> ParseRecordOptions(const std::vector<std::string>& args) {
  RecordOptions o;
  bool addrGiven = false, urlGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // A reference to the element itself, so arg still names the option after value() has moved i
    // on.
    const std::string& arg = args[i];
    // Takes the next argument whatever it looks like: in `--addr --force` the address is
    // "--force". Each call consumes one argument, so it may run only once for an option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // An option that takes a value must stand here as well as have a branch below. The branches
    // dereference v without a test, relying on this list to have filled it.
    static constexpr std::string_view kValued[] = {
        "--addr",  "--url",      "--client-id", "--timeout", "--connect-timeout",
        "--count", "--duration", "--listen",    "--as",      "--map"};
    bool valued = false;
    for (std::string_view v : kValued) valued = valued || arg == v;
    std::optional<std::string> v;
    if (valued && !(v = value())) return std::unexpected(arg + " needs a value");
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "--show-secrets") {
      o.showSecrets = true;
    } else if (arg == "--emit-defaults") {
      o.emitDefaults = true;
    } else if (arg == "--no-reconnect") {
      o.reconnect = false;
    } else if (arg == "--no-guess") {
      o.maps.noGuess = true;
    } else if (arg == "--addr") {
      o.address = *v;
      addrGiven = true;
    } else if (arg == "--url") {
      o.url = *v;
      urlGiven = true;
    } else if (arg == "--client-id") {
      o.clientID = *v;
    } else if (arg == "--timeout" || arg == "--connect-timeout") {
      // Both spellings write the same field, so the later one on the command line wins.
      auto s = Seconds(*v);
      if (!s) return std::unexpected(arg + " " + *v + ": not a number of seconds above 0");
      o.timeout = Millis(*s);
    } else if (arg == "--duration") {
      auto s = Seconds(*v);
      if (!s) return std::unexpected("--duration " + *v + ": not a number of seconds above 0");
      o.duration = Millis(*s);
    } else if (arg == "--count") {
      auto n = Number<uint64_t>(*v);
      if (!n || *n == 0) return std::unexpected("--count " + *v + ": not a whole number above 0");
      o.count = *n;
    } else if (arg == "--as") {
      // --as and --map go into one list, told apart by the flag, which keeps their order on the
      // command line.
      o.maps.steps.emplace_back(false, *v);
    } else if (arg == "--map") {
      o.maps.steps.emplace_back(true, *v);
    } else if (arg == "--listen") {
      auto l = ParseListen(*v);
      if (!l) return std::unexpected(l.error());
      o.listen = *l;
    } else if (arg.starts_with("-") && arg != "-") {
      // A lone "-" passes on to become FILE, meaning standard output. A file whose name begins
      // with a dash has to be written with a path, such as ./-x; "--" is no separator here and is
      // refused too.
      return std::unexpected("unknown option " + arg);
    } else if (o.file.empty()) {
      o.file = arg;
    } else {
      return std::unexpected("unexpected argument " + arg);
    }
  }
  // Comes before the checks below so that --help works without a FILE.
  if (o.help) return o;
  if (o.file.empty()) return std::unexpected("no FILE given");
  if (urlGiven) o.from = "--url";
  // Tests the flags and not the values, since address holds a default even when --addr was not
  // given.
  if (addrGiven && urlGiven)
    return std::unexpected("--addr and --url exclude each other: give one");
  // The environment is read only when neither option was given, so either option overrides both
  // variables, even if the two are set together. An empty variable counts as unset.
  if (!addrGiven && !urlGiven) {
    const char* addr = std::getenv("KOLVI_ADDR");
    const char* url = std::getenv("KOLVI_URL");
    if (addr && *addr && url && *url) {
      return std::unexpected(
          "KOLVI_ADDR and KOLVI_URL are both set: unset one, or give --addr or --url");
    }
    if (addr && *addr) {
      o.address = addr;
      o.from = "KOLVI_ADDR";
    }
    if (url && *url) {
      o.url = url;
      o.from = "KOLVI_URL";
    }
  }
  return o;
}

// The defaults in this text are written out by hand; a change to the constants or initial values
// in record_options.h has to be repeated here.
void RecordUsage(std::FILE* to) {
  std::fputs(
      "usage: kolvi record [--addr ADDRESS | --url URL] [--client-id ID] [--connect-timeout S]\n"
      "                    [--count N] [--duration S] [--listen ADDRESS[:PORT]]\n"
      "                    [--no-reconnect] [--force] [--show-secrets] [--emit-defaults]\n"
      "                    [--as CMD[:ROLE]=MESSAGE] [--map FILE] [--no-guess] FILE\n"
      "\n"
      "Records a session with the telescope into FILE (- for standard output), one\n"
      "JSON line a WebSocket message (see docs/recording.md). As a client it\n"
      "connects as `watch` does and\n"
      "records what arrives. With --listen it is a recording proxy: clients connect\n"
      "to it, each is connected on to the telescope, every message is passed on\n"
      "unchanged both ways and recorded, and port 8092 of the listen address is\n"
      "relayed to the telescope's MJPEG port.\n"
      "\n"
      "  --addr ADDRESS     the telescope's address (default KOLVI_ADDR, else\n"
      "                     192.168.88.1)\n"
      "  --url URL          the control service's ws:// URL instead (default\n"
      "                     KOLVI_URL)\n"
      "  --client-id ID     client id of a client-mode connection (default kolvi)\n"
      "  --connect-timeout S  seconds allowed for resolving, connecting and the\n"
      "                     handshake (default 10); --timeout S is its older name\n"
      "  --count N          stop after N messages\n"
      "  --duration S       stop after S seconds\n"
      "  --listen ADDRESS   be a proxy on ADDRESS, port 9900 unless ADDRESS:PORT or\n"
      "                     [V6]:PORT\n"
      "  --no-reconnect     end at the first drop (exit status 1); by default a lost\n"
      "                     link is dialled again (0.5 s doubling to 15 s between\n"
      "                     tries) and a gap line marks it in FILE; as a proxy, the\n"
      "                     telescope is dialled again for each client that stays.\n"
      "                     A link silent for 15 s (a ping after 5 s) counts as lost.\n"
      "  --force            replace an existing FILE\n"
      "  --as CMD=MESSAGE   decode the data of CMD (a number or a name) as MESSAGE\n"
      "                     in \"decoded\" (repeatable; 15234 is StreamType already);\n"
      "                     CMD:ROLE=MESSAGE for its requests, responses or\n"
      "                     notifications alone\n"
      "  --map FILE         a JSON map of commands to messages (see kolvi(1));\n"
      "                     without it, the file KOLVI_MAP names\n"
      "  --no-guess         no guess by name of a command's messages\n"
      "  --emit-defaults    fields at their default value in \"decoded\" too\n"
      "  --show-secrets     passwords and keys in the clear in \"decoded\" (\"raw\"\n"
      "                     always holds the bytes as sent)\n"
      "\n"
      "Stops on SIGINT or SIGTERM too, and prints what it recorded on standard error.\n"
      "Exit status: 0 when --count, --duration or a signal ended the recording; 1\n"
      "when the connection could not be opened, was lost with --no-reconnect, or\n"
      "FILE could not be written; 2 on bad input; 130 or 143 for a signal while the\n"
      "first connection was being opened (no file is left).\n"
      "FILE is written with mode 0600.\n",
      to);
}

}  // namespace kolvi::record
