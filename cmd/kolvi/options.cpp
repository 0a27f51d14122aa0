/*
 * Reads and checks the options that subcommands share, and describes which options each subcommand
 * takes. CheckOptionWords compares the words with OptionTable before a subcommand runs;
 * ParseCommonOption then stores values as the subcommand reads its words. FinishConnectionOptions
 * comes after that loop, because the environment counts only when neither --addr nor --url was
 * given. ControlUrl and Open use the finished options. A new option needs both its parser and its
 * row in the table.
 */
#include "options.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kolvi/common/near_names.h"
#include "kolvi/transport/address.h"
#include "kolvi/transport/ws_url.h"

namespace kolvi_cli {

namespace {

// "HOST:PORT" or "[V6]:PORT": an address with a port, which --addr does not take.
bool HasPort(std::string_view value) {
  if (value.starts_with("[")) return value.find("]:") != std::string_view::npos;
  size_t colon = value.find(':');
  return colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos;
}

}  // namespace

// `what` names the source of the value in the message, so that --addr and KOLVI_ADDR share one
// check. No value means the address is acceptable. The port is tested first because its message
// can offer the --url to use instead.
std::optional<std::string> CheckAddressOption(std::string_view what, const std::string& value) {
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

// Checks that the URL parses; nothing is resolved or connected here.
std::optional<std::string> CheckUrl(std::string_view what, const std::string& value) {
  if (auto url = kolvi::transport::ParseWsUrl(value); !url) {
    return fmt::format("{} {}: {}", what, value, url.error().message());
  }
  return std::nullopt;
}

}  // namespace

// `groups` is a set of bits, the same ones ParseCommonOption takes. Passing equal bits to both
// keeps the help in step with what is accepted. The sections come in a fixed order whatever the
// combination.
std::string CommonHelp(unsigned groups) {
  std::string out = "Common options:\n";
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

// A URL is returned as given, without the client id being added to its query. Otherwise the
// address becomes a URL on port 9900; if UrlHost refuses it, the text as typed is used.
std::string ControlUrl(const CommonOptions& options) {
  if (!options.url.empty()) return options.url;
  auto host = kolvi::transport::UrlHost(options.address);
  return "ws://" + host.value_or(options.address) + ":9900/?client_id=" + options.clientID;
}

// Call it once all words are read, for only then is it known whether both options were given. One
// option on the command line puts aside both variables: --addr also overrides a KOLVI_URL. The
// options are changed only when a variable is used.
std::optional<std::string> FinishConnectionOptions(CommonOptions& options) {
  if (options.addressGiven && options.urlGiven) {
    return "--addr and --url exclude each other: give one";
  }
  if (options.addressGiven || options.urlGiven) return std::nullopt;
  const char* addr = std::getenv("KOLVI_ADDR");
  const char* url = std::getenv("KOLVI_URL");
  // A variable that is set but empty counts as unset, so it neither conflicts with the other nor
  // replaces the default.
  bool haveAddr = addr && *addr, haveUrl = url && *url;
  if (haveAddr && haveUrl) {
    return "KOLVI_ADDR and KOLVI_URL are both set: unset one, or give --addr or --url";
  }
  if (haveAddr) {
    if (auto bad = CheckAddressOption("KOLVI_ADDR", addr)) return bad;
    options.address = addr;
  } else if (haveUrl) {
    if (auto bad = CheckUrl("KOLVI_URL", url)) return bad;
    options.url = url;
  }
  return std::nullopt;
}

// The whole text has to be the number. std::from_chars takes no leading space or plus sign, and no
// minus for an unsigned type; the end test refuses "12x", and 4294967296 fails as out of range.
// Empty text gives no value, which `kolvi list` relies on when it has no FILTER.
std::optional<uint32_t> ParseUint32(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars also reads "inf" and "nan". The finite test is needed for the latter, since every
  // comparison with NaN is false and it would slip past both bounds.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > 86400) {
    return std::nullopt;
  }
  // Rounds to whole milliseconds but not down to zero: 1.5 gives 1500 and 0.0001 gives 1. The
  // template argument is spelled out because llround's long long need not be the same type as
  // int64_t.
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(seconds * 1000)));
}

// Handles at most one option per call. False leaves the word for the caller to try; true means it
// was taken, even if its value was bad, in which case the error is in args. Callers therefore have
// to look at args.failed() after their loop.
bool ParseCommonOption(Args& args, CommonOptions& options, unsigned groups) {
  std::string value;
  // The group is tested first because Flag and Value consume the word they match. In the other
  // order, an option outside the caller's groups would vanish without effect.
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
    // The option came without a value. Returning here keeps that error and avoids parsing an empty
    // text.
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
  // All that follow are connection options, so one test covers them.
  if ((groups & kConnectionOptions) == 0) return false;
  if (args.Value("--addr", value)) {
    if (args.failed()) return true;
    if (auto bad = CheckAddressOption("--addr", value)) args.Fail(*bad);
    options.address = value;
    // `address` has a default, so its content cannot tell whether the user gave it.
    // FinishConnectionOptions needs this flag to detect a conflict and to leave the environment
    // aside.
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
      // These are the characters a URL may hold without percent-encoding. The ranges are written
      // out so that the locale has no say, as it would with isalnum.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
      if (!ok) {
        args.Fail("--client-id " + value + ": only letters, digits and -_.~ are allowed");
        return true;
      }
    }
    // An empty value passes the loop above without a fault, so it needs its own test. A missing
    // value is empty too, and the failed() test keeps the error already recorded for it.
    if (!args.failed() && value.empty()) args.Fail("--client-id must not be empty");
    options.clientID = value;
    return true;
  }
  return false;
}

// Both the check before a subcommand runs and the shell completion read this table. An option that
// a subcommand parses but that has no row here is refused before the parser sees it. The table is
// built at the first call and kept, so pointers into it stay valid.
const std::vector<SubcommandOptions>& OptionTable() {
  using V = OptionValue;
  using List = std::vector<OptionSpec>;
  static const std::vector<SubcommandOptions> table = [] {
    const List connection = {{"--addr", V::Word},
                             {"--url", V::Word},
                             {"--client-id", V::Word},
                             {"--connect-timeout", V::Word}};
    const List output = {{"--json"}, {"--emit-defaults"}, {"--show-secrets"}};
    const List maps = {{"--as", V::Mapping}, {"--map", V::File}, {"--no-guess"}};
    // An entry with a third field is an option that is not taken: its text is the answer given
    // instead. Here --url is listed so that the user is pointed to --stream-url.
    const List picture = {
        {"--addr", V::Word},
        {"--timeout", V::Word},
        {"--out", V::File},
        {"--force"},
        {"--stream-url", V::Word},
        {"--max-frame-size", V::Word},
        {"--url", V::Word, "--url names the control service; the stream's URL is --stream-url"}};
    // Flattens the shared groups and a subcommand's own options into one list, keeping their
    // order, which is also the order in the completion table.
    auto join = [](std::initializer_list<List> parts) {
      List out;
      for (const List& part : parts) out.insert(out.end(), part.begin(), part.end());
      return out;
    };
    return std::vector<SubcommandOptions>{
        {"send", join({connection,
                       {{"--timeout", V::Word}, {"--module", V::Word}},
                       output,
                       maps,
                       {{"--reply", V::Message},
                        {"--hex", V::Word},
                        {"--text"},
                        {"--no-wait"},
                        {"--watch", V::Word},
                        {"--cmd", V::Commands}}})},
        {"watch", join({connection,
                        output,
                        maps,
                        {{"--cmd", V::Commands},
                         {"--type", V::Types},
                         {"--count", V::Word},
                         {"--duration", V::Word},
                         {"--since-start"},
                         {"--stats"},
                         {"--live"},
                         {"--no-reconnect"}}})},
        {"session", join({connection,
                          {{"--timeout", V::Word}},
                          output,
                          maps,
                          {{"--grace", V::Word},
                           {"--keep-going"},
                           {"--module", V::Word, "--module goes on a line, for its request"}}})},
        {"list", {{"--messages"}, {"--json"}}},
        {"describe", maps},
        {"record", join({connection,
                         {{"--timeout", V::Word},  // the older name of --connect-timeout
                          {"--count", V::Word},
                          {"--duration", V::Word},
                          {"--listen", V::Word},
                          {"--no-reconnect"},
                          {"--force"},
                          {"--show-secrets"},
                          {"--emit-defaults"}},
                         maps})},
        // Their --timeout bounds the connecting too, and stream writes no lines to format.
        {"snapshot", join({picture, {{"--json"}, {"--count", V::Word}, {"--interval", V::Word}}})},
        {"stream", join({picture, {{"--duration", V::Word}, {"--frames", V::Word}}})},
        {"ui", join({connection,
                     {{"--timeout", V::Word},
                      {"--listen", V::Word},
                      {"--require-token"},
                      {"--record-dir", V::Directory},
                      {"--stream-url", V::Word}}})},
    };
  }();
  return table;
}

namespace {

const SubcommandOptions* FindSubcommand(std::string_view name) {
  for (const SubcommandOptions& s : OptionTable()) {
    if (s.subcommand == name) return &s;
  }
  return nullptr;
}

// " (near: --a, --b)" from the options the subcommand takes, compared without
// their dashes so that "--timeout" finds "--connect-timeout".
std::string NearOptions(const SubcommandOptions& sub, std::string_view name) {
  // A word of dashes alone gives npos, which min turns into the full length; substr then returns
  // an empty text instead of throwing.
  std::string_view bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
  // One or two letters would be near too many options to help.
  if (bare.size() < 3) return {};
  std::vector<std::string_view> taken;
  for (const OptionSpec& o : sub.options) {
    // Refused entries are left out, so an option that would be turned down is not suggested.
    // Cutting two characters relies on the table's names starting with "--".
    if (o.refusal.empty()) taken.push_back(o.name.substr(2));
  }
  auto near = kolvi::NearNames(bare, taken, 3);
  // A short name inside the word is no near name ("out" in "connect-timeout").
  std::erase_if(near, [&](std::string_view n) {
    return n.size() < 4 && bare.find(n) != std::string_view::npos;
  });
  // The filter above may have removed all the candidates, and empty brackets should not be
  // printed.
  if (near.empty()) return {};
  std::string out = " (near: ";
  for (size_t i = 0; i < near.size(); ++i) out += fmt::format("{}--{}", i ? ", " : "", near[i]);
  return out + ")";
}

// Tells a misplaced option from a misspelt one. --hex given to watch reads "--hex: not an option
// of watch", because send has it; a name found in no row is an "unknown option". Near names follow
// in both cases.
std::string NotTaken(const SubcommandOptions& sub, std::string_view name) {
  bool elsewhere = false;
  for (const SubcommandOptions& s : OptionTable()) {
    for (const OptionSpec& o : s.options) elsewhere = elsewhere || o.name == name;
  }
  std::string head = elsewhere ? fmt::format("{}: not an option of {}", name, sub.subcommand)
                               : fmt::format("unknown option {}", name);
  return head + NearOptions(sub, name);
}

std::string_view KindName(OptionValue value) {
  switch (value) {
    case OptionValue::None: return "";
    case OptionValue::Word: return "word";
    case OptionValue::File: return "file";
    case OptionValue::Directory: return "dir";
    case OptionValue::Commands: return "commands";
    case OptionValue::Types: return "types";
    case OptionValue::Message: return "message";
    case OptionValue::Mapping: return "mapping";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new kind is missing from the switch.
  return "word";
}

}  // namespace

// Checks names and whether a value may be attached; the values themselves are left to the
// subcommand's parser. The first problem found is returned, and no value means the words may go
// on.
std::optional<std::string> CheckOptionWords(std::string_view subcommand,
                                            std::span<const std::string> words) {
  const SubcommandOptions* sub = FindSubcommand(subcommand);
  if (!sub) return std::nullopt;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    // Help ends the check where it stands. "watch --help --bogus" shows the help, while "watch
    // --bogus --help" is refused, as the bad word comes first.
    if (word == "--help" || word == "-h") return std::nullopt;
    // As Args::NextIsOption: "-" alone and negative numbers are no options.
    if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9')) continue;
    size_t equals = word.find('=');
    // Without an equals sign the position is npos and the whole word is the name; "--timeout=5"
    // gives "--timeout".
    std::string_view name = word.substr(0, equals);
    auto option = std::ranges::find(sub->options, name, &OptionSpec::name);
    if (option == sub->options.end()) return NotTaken(*sub, name);
    if (!option->refusal.empty()) return std::string(option->refusal);
    if (option->value == OptionValue::None) {
      if (equals != std::string_view::npos) return fmt::format("{} takes no value", name);
    } else if (equals == std::string_view::npos) {
      // If the value is missing, this steps past the last word and the loop ends. The subcommand's
      // parser is then the one to report it.
      ++i;  // its value, whatever it looks like
    }
  }
  return std::nullopt;
}

// One line per subcommand, with the kind of value after an equals sign, as in "describe
// --as=mapping --map=file --no-guess". Refused options are left out so that completion does not
// offer them.
std::string CompletionTable() {
  std::string out;
  for (const SubcommandOptions& s : OptionTable()) {
    out += s.subcommand;
    for (const OptionSpec& o : s.options) {
      if (!o.refusal.empty()) continue;
      out += fmt::format(" {}", o.name);
      if (o.value != OptionValue::None) out += fmt::format("={}", KindName(o.value));
    }
    out += "\n";
  }
  return out;
}

// Carries --connect-timeout over to the client. It has to be applied when the client is set up,
// since Open passes on only the address or the URL.
kolvi::transport::ClientOptions LinkOptions(const CommonOptions& options) {
  kolvi::transport::ClientOptions o;
  o.handshakeTimeout = options.connectTimeout;
  o.declinedWithStatus = true;
  return o;
}

// A non-empty URL takes precedence over the address, which always has some value.
// FinishConnectionOptions must have run before, or KOLVI_ADDR and KOLVI_URL have no effect. A
// failure is wrapped so that its text names the step, "connect", ahead of the cause.
std::expected<void, kolvi::Error> Open(kolvi::transport::Client& client,
                                       const CommonOptions& options) {
  auto opened =
      options.url.empty() ? client.Connect(options.address) : client.ConnectURL(options.url);
  if (!opened) return std::unexpected(kolvi::Error("connect", opened.error()));
  return {};
}

}  // namespace kolvi_cli
