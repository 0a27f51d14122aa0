// kolvi watch: every packet the telescope sends, one line (or JSON object) each,
// until a signal, --count or --duration ends it; then a summary on standard error.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "cmd_filter.h"
#include "decoders.h"
#include "direct_reader.h"
#include "exit_status.h"
#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "map_options.h"
#include "names.h"
#include "options.h"
#include "output.h"
#include "packet_output.h"
#include "subcommands.h"
#include "watch_stats.h"

namespace kolvi_cli {

namespace {

constexpr unsigned kGroups = kConnectionOptions | kOutputOptions;

constexpr const char* kUsage =
    "usage: kolvi watch [OPTIONS]\n"
    "\n"
    "Prints every packet as it arrives, one line each: local time, command number\n"
    "and name, module, type, data length, and the data decoded where its message is\n"
    "known (15234 as StreamType; others by --as, --map or their guess by name),\n"
    "else its first bytes in hex. With --json, one JSON object a line. Ends on\n"
    "SIGINT or SIGTERM, --count or --duration, and then writes on standard error\n"
    "how many packets of each command arrived and how many were dropped.\n"
    "\n"
    "On a terminal the view is live: packets that arrive while the printer is\n"
    "behind are dropped (and counted). Into a file or a pipe nothing is dropped:\n"
    "the next packet is read only once the last is written (--live drops there too).\n"
    "\n"
    "  --cmd LIST         only these command numbers: numbers, names or ranges,\n"
    "                     comma-separated (\"15200-15499,12000\")\n"
    "  --type LIST        only these packet types: request, response, notification,\n"
    "                     reply, comma-separated\n"
    "  --count N          end once N packets (of those kept) have arrived, printed or not\n"
    "  --duration S       end after S seconds\n"
    "  --since-start      time as seconds since watch connected (\"12.345\"), not the\n"
    "                     clock; in JSON, \"t\" beside \"time\"\n"
    "  --stats            no packets: once a second, packets per second and the last\n"
    "                     time seen for each command (a table on a terminal, else\n"
    "                     or with --json JSON Lines)\n"
    "  --live             drop packets when behind even into a file or a pipe\n"
    "\n";

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr size_t kFlushAt = size_t{64} * 1024;

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested.store(true); }

// The packet types of a --type list.
std::optional<std::string> ParseTypes(std::string_view list, std::vector<uint32_t>& out) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = Lower(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    bool found = false;
    for (uint32_t t = 0; t <= 3; ++t) {
      if (TypeName(t) == item) {
        out.push_back(t);
        found = true;
      }
    }
    if (!found) return "unknown type " + item + " (request, response, notification, reply)";
  }
  if (out.empty()) return "empty list";
  return std::nullopt;
}

struct Filter {
  std::vector<Range> ranges;
  std::vector<uint32_t> types;

  bool Keeps(const WsPacket& p) const {
    if (!Kept(ranges, p.cmd())) return false;
    if (types.empty()) return true;
    for (uint32_t t : types) {
      if (p.type() == t) return true;
    }
    return false;
  }
};

// Per command: printed and refused by the full queue.
struct Counts {
  uint64_t printed = 0, dropped = 0;
};

std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string Summary(const std::map<uint32_t, Counts>& counts, uint64_t printed, uint64_t dropped,
                    bool stats) {
  std::string_view done = stats ? "counted" : "printed";
  std::string out = fmt::format("kolvi watch: {} {}, {} dropped (not kept up with)\n",
                                Plural(printed, "packet", "packets"), done, dropped);
  for (const auto& [cmd, c] : counts) {
    std::string_view name = kolvi::api::CommandName(cmd);
    out += fmt::format("  cmd={}{}{} {}={} dropped={}\n", cmd, name.empty() ? "" : " ", name, done,
                       c.printed, c.dropped);
  }
  return out;
}

}  // namespace

int RunWatch(SubcommandArgs words) {
  Args args(words);
  CommonOptions common;
  MapOptions maps;
  Filter filter;
  uint64_t count = 0;  // none
  std::optional<std::chrono::milliseconds> duration;
  bool sinceStart = false, stats = false, live = false;
  std::string value;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(std::string(kUsage) + CommonHelp(kGroups) + "\n" + kMapHelp);
      return kOk;
    }
    if (ParseCommonOption(args, common, kGroups)) continue;
    if (ParseMapOption(args, maps)) continue;
    if (args.Value("--cmd", value)) {
      if (args.failed()) break;
      if (auto bad = ParseRanges(value, filter.ranges)) args.Fail("--cmd " + value + ": " + *bad);
    } else if (args.Value("--type", value)) {
      if (args.failed()) break;
      if (auto bad = ParseTypes(value, filter.types)) args.Fail("--type " + value + ": " + *bad);
    } else if (args.Value("--count", value)) {
      if (args.failed()) break;
      auto n = ParseUint32(value);
      if (!n || *n == 0) args.Fail("--count " + value + ": not a count above 0");
      count = n.value_or(0);
    } else if (args.Value("--duration", value)) {
      if (args.failed()) break;
      duration = ParseSeconds(value);
      if (!duration) args.Fail("--duration " + value + ": not a number of seconds above 0");
    } else if (args.Flag("--since-start")) {
      sinceStart = true;
    } else if (args.Flag("--stats")) {
      stats = true;
    } else if (args.Flag("--live")) {
      live = true;
    } else {
      args.Fail("unexpected argument " + args.Next());
    }
  }
  if (args.failed()) return Fail(kBadInput, "watch: " + args.error());
  if (auto bad = FinishConnectionOptions(common)) return Fail(kBadInput, "watch: " + *bad);
  auto decoders = maps.Make();
  if (!decoders) return Fail(kBadInput, "watch: " + decoders.error());
  bool terminal = ::isatty(STDOUT_FILENO) == 1;

  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The drop observer runs on the connection's thread; the map is shared with it.
  std::mutex countsMutex;
  std::map<uint32_t, Counts> counts;
  std::atomic<uint64_t> droppedKept{0};
  kolvi::transport::Client client(common.clientID, kolvi::api::DeviceID);
  kolvi::transport::SubscriberQueue queue;
  std::unique_ptr<DirectReader> direct;
  std::shared_future<kolvi::Error> ended;
  if (terminal || live) {
    queue = client.SubscribeNotifications([&](const kolvi::transport::Packet& p) {
      if (!filter.Keeps(*p)) return;
      droppedKept.fetch_add(1);
      std::lock_guard lock(countsMutex);
      ++counts[p->cmd()].dropped;
    });
    if (auto opened = Open(client, common); !opened) {
      return Fail(kConnectionFailed, opened.error().message());
    }
    ended = client.Ended();
  } else {
    // Into a file or a pipe: the reader waits for the printer (direct_reader.h).
    auto opened = DirectReader::Open(ControlUrl(common), kolvi::transport::HandshakeTimeout);
    if (!opened) return Fail(kConnectionFailed, opened.error().message());
    direct = std::move(*opened);
    ended = direct->Ended();
  }
  auto pop = [&](auto timeout) {
    return direct ? direct->PopFor(timeout) : queue->PopFor(timeout);
  };
  auto waiting = [&] { return direct ? direct->size() : queue->size(); };
  auto start = std::chrono::steady_clock::now();
  auto deadline = duration ? std::optional(start + *duration) : std::nullopt;
  WatchStats statsView(terminal && !common.json, start);

  int status = kOk;
  uint64_t printed = 0;
  std::string buffer;
  auto flush = [&] {
    if (!buffer.empty() && !Out(buffer)) status = kConnectionFailed;
    buffer.clear();
  };
  while (status == kOk) {
    if (stopRequested.load()) break;
    if (count > 0 && printed + droppedKept.load() >= count) break;
    auto steadyNow = std::chrono::steady_clock::now();
    if (deadline && steadyNow >= *deadline) break;
    if (stats && statsView.Due(steadyNow)) buffer += statsView.Snapshot(steadyNow);
    auto packet = pop(kPoll);
    if (!packet) {
      flush();
      if (ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready && waiting() == 0) {
        Err("kolvi: watch: " + ended.get().message() + "\n");
        status = kConnectionFailed;
      }
      continue;
    }
    if (!filter.Keeps(**packet)) continue;
    auto now = std::chrono::system_clock::now();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stats) {
      statsView.Count((*packet)->cmd(), now);
    } else if (common.json) {
      std::string leading = "\"time\":" + JsonString(LocalTime(now, true)) + ",";
      if (sinceStart) leading += fmt::format("\"t\":{:.6f},", seconds);
      buffer += PacketJson(**packet, leading, *decoders, common.secrets(), common.emitDefaults);
    } else {
      buffer +=
          PacketLine(**packet, sinceStart ? fmt::format("{:.3f}", seconds) : LocalTime(now, false),
                     *decoders, common.secrets());
    }
    if (!stats) buffer += '\n';
    ++printed;
    {
      std::lock_guard lock(countsMutex);
      ++counts[(*packet)->cmd()].printed;
    }
    if (waiting() == 0 || buffer.size() >= kFlushAt) flush();
  }
  if (stats && status == kOk) buffer += statsView.Snapshot(std::chrono::steady_clock::now());
  flush();
  if (direct) direct->Close();
  (void)client.Close();
  std::lock_guard lock(countsMutex);
  Err(Summary(counts, printed, droppedKept.load(), stats));
  return status;
}

}  // namespace kolvi_cli
