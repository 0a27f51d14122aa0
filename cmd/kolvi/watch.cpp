// kolvi watch: every packet the telescope sends, one line (or JSON object) each,
// until a signal, --count or --duration ends it; then a summary on standard error.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "cmd_filter.h"
#include "exit_status.h"
#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "kolvi/common/near_names.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/reconnecting_client.h"
#include "link_down.h"
#include "map_options.h"
#include "options.h"
#include "output.h"
#include "packet_output.h"
#include "stop_signal.h"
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
    "behind are dropped (and counted). Into a file or a pipe, and with --stats,\n"
    "nothing is dropped: while watch is behind, the telescope is held back (--live\n"
    "drops there too).\n"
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
    "  --no-reconnect     end at the first drop (exit status 1); by default a lost\n"
    "                     connection is dialled again with back-off (0.5 s doubling\n"
    "                     to 15 s), each drop and return told on standard error and,\n"
    "                     with --json, by a line {\"event\":\"gap\",...} where it was.\n"
    "                     While it is down a line says why (\"no answer from the\n"
    "                     telescope\" or \"refused by the telescope\") and how long\n"
    "                     nothing was heard, at first and every 10 s.\n"
    "                     A link silent for 15 s (a ping after 5 s) counts as lost.\n"
    "\n"
    "Exit status: 0 when ended as asked (--count, --duration, SIGINT or SIGTERM);\n"
    "1 when the connection could not be opened, or was lost with --no-reconnect;\n"
    "2 bad input; 130 or 143 when a signal came while connecting; 141 when\n"
    "standard output is a closed pipe (quietly).\n"
    "\n";

constexpr size_t kFlushAt = size_t{64} * 1024;
// The lossless queue's depth: the reader is woken once per half of it taken.
constexpr size_t kLosslessQueue = 256;

std::atomic<bool> stopRequested{false};

// What the reconnecting client's events tell the printing loop, from the client's
// own thread: whether the first connection came, and why the link last dropped.
class Link {
 public:
  void Heard(const kolvi::transport::LinkEvent& e, bool reconnect,
             const kolvi::transport::SubscriberQueue& queue) {
    using kolvi::transport::LinkState;
    std::lock_guard lock(mu_);
    std::string downText = reconnect ? teller_.Heard(e) : "";
    if (e.state == LinkState::Connected) {
      if (e.drops > 0) {
        Err(fmt::format("kolvi watch: reconnected after {:.1f} s, {} gap{}\n",
                        std::chrono::duration<double>(e.downFor).count(), 1, ""));
        ++gaps_;
        downInAll_ += e.downFor;
      }
      up_ = true;
      down_ = false;
    } else if (e.state == LinkState::Connecting && e.cause) {
      firstFailure_ = e.cause;  // the first connection could not be opened
    } else if (e.state == LinkState::Reconnecting && e.attempt == 1 && e.cause) {
      cause_ = e.cause->message();
      downSince_ = std::chrono::steady_clock::now();
      if (!reconnect) {
        queue->Close();  // the loop drains what came and ends
      } else {
        Err("kolvi watch: reconnecting: " + cause_ + "\n");
        down_ = true;
      }
    }
    if (!downText.empty()) Err("kolvi watch: link down: " + downText + "\n");
    changed_.notify_all();
  }

  // Waits for the first connection's outcome: nothing once it is open, else why not.
  std::optional<kolvi::Error> WaitFirst() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return up_ || firstFailure_; });
    return up_ ? std::nullopt : firstFailure_;
  }

  std::string Cause() {
    std::lock_guard lock(mu_);
    return cause_;
  }
  double DownSeconds() {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - downSince_).count();
  }
  // The last outage's cause ("no answer", "refused", "none") and how long nothing
  // was heard over it: for the gap's line.
  std::string DownName() {
    std::lock_guard lock(mu_);
    return teller_.CauseName();
  }
  double SinceHeardSeconds() {
    std::lock_guard lock(mu_);
    return teller_.SinceHeardSeconds();
  }
  // For --stats: the link while it is being dialled again.
  std::optional<WatchStats::Down> DownNow() {
    std::lock_guard lock(mu_);
    if (!down_) return std::nullopt;
    return WatchStats::Down{teller_.Cause(), teller_.SinceHeardSeconds()};
  }
  // The end of the summary: the gaps so far, and whether the link is down now.
  std::string GapText() {
    std::lock_guard lock(mu_);
    std::optional<double> downNow;
    if (down_) {
      downNow =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - downSince_).count();
    }
    return GapSummary(gaps_, std::chrono::duration<double>(downInAll_).count(), downNow);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool up_ = false;
  std::optional<kolvi::Error> firstFailure_;
  std::string cause_;
  std::chrono::steady_clock::time_point downSince_{};
  bool down_ = false;  // being dialled again
  uint64_t gaps_ = 0;
  std::chrono::steady_clock::duration downInAll_{};
  DownTeller teller_;
};

// The packet types of a --type list.
std::optional<std::string> ParseTypes(std::string_view list, std::vector<uint32_t>& out) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = kolvi::LowerAscii(list.substr(0, comma));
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
                    bool stats, const std::string& gaps) {
  std::string_view done = stats ? "counted" : "printed";
  std::string out = fmt::format("kolvi watch: {} {}, {} dropped (not kept up with){}\n",
                                Plural(printed, "packet", "packets"), done, dropped, gaps);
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
  bool sinceStart = false, stats = false, live = false, reconnect = true;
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
    } else if (args.Flag("--no-reconnect")) {
      reconnect = false;
    } else {
      args.Fail("unexpected argument " + args.Next());
    }
  }
  if (args.failed()) return Fail(kBadInput, "watch: " + args.error());
  if (auto bad = FinishConnectionOptions(common)) return Fail(kBadInput, "watch: " + *bad);
  auto decoders = maps.Make();
  if (!decoders) return Fail(kBadInput, "watch: " + decoders.error());
  bool terminal = ::isatty(STDOUT_FILENO) == 1;

  // A signal before the first connection ends the command at once: nothing has
  // been printed yet. After it, the loop below ends in order.
  std::atomic<bool> connectedOnce{false};
  std::mutex wakeMu;
  std::function<void()> wake;  // wakes the loop's wait on its source
  StopOnSignal signals([&] {
    stopRequested.store(true);
    if (!connectedOnce.load()) {
      Err(fmt::format("kolvi watch: interrupted while connecting to {}\n", common.Target()));
      std::_Exit(128 + signals.signal());  // set before this runs
    }
    std::lock_guard lock(wakeMu);
    if (wake) wake();
  });

  // The drop observer runs on the connection's thread; the map is shared with it.
  std::mutex countsMutex;
  std::map<uint32_t, Counts> counts;
  std::atomic<uint64_t> droppedKept{0};
  const std::string url = ControlUrl(common);
  Link link;  // what the connection's events tell the loop
  // Into a file or a pipe, and for --stats, the queue holds the connection's
  // reader while it is full: nothing is dropped, TCP holds the telescope back.
  // The terminal's live view, and --live, drop what the printer is behind on.
  const bool lossless = (!terminal || stats) && !live;
  kolvi::transport::SubscriberQueue queue;
  kolvi::transport::ReconnectOptions options;
  options.client.handshakeTimeout = common.connectTimeout;
  options.client.declinedWithStatus = true;
  auto telescope = std::make_unique<kolvi::transport::ReconnectingClient>(
      common.clientID, kolvi::api::DeviceID, url, options,
      [&](const kolvi::transport::LinkEvent& e) { link.Heard(e, reconnect, queue); });
  kolvi::transport::SubscribeOptions only;
  for (const Range& r : filter.ranges) only.cmds.push_back({r.first, r.last});
  if (lossless) {
    only.whenFull = kolvi::transport::FullQueue::Wait;
    only.capacity = kLosslessQueue;
  }
  only.onDrop = [&](const kolvi::transport::Packet& p) {
    if (!filter.Keeps(*p)) return;
    droppedKept.fetch_add(1);
    std::lock_guard lock(countsMutex);
    ++counts[p->cmd()].dropped;
  };
  queue = telescope->Subscribe(only);
  {
    std::lock_guard lock(wakeMu);
    wake = [q = queue] { q->Close(); };
  }
  telescope->Start();
  if (auto failed = link.WaitFirst()) {
    telescope->Close();
    return Fail(kConnectionFailed, "connect: " + failed->message());
  }
  connectedOnce.store(true);
  if (stopRequested.load()) return 128 + signals.signal();

  auto start = std::chrono::steady_clock::now();
  // --duration's end; none is the clock's end.
  const auto deadline = duration ? start + *duration : std::chrono::steady_clock::time_point::max();
  WatchStats statsView(terminal && !common.json, start);

  int status = kOk;
  uint64_t printed = 0, taken = 0, gapsSeen = 0;  // taken: kept, printed or yet to be
  std::string buffer;
  // The packets' lines in the buffer: where each ends, and its command. A packet
  // counts as printed once its line has been written whole.
  std::vector<std::pair<size_t, uint32_t>> pending;
  auto counted = [&](uint32_t cmd) {
    ++printed;
    std::lock_guard lock(countsMutex);
    ++counts[cmd].printed;
  };
  bool quiet = false;  // standard output is a closed pipe: nothing more to tell
  auto flush = [&] {
    size_t written = 0;
    bool ok = buffer.empty() || Out(buffer, &written);
    for (const auto& [end, cmd] : pending) {
      if (ok || end <= written) counted(cmd);
    }
    if (!ok && status == kOk) {
      status = OutFailed("watch");
      quiet = OutPipeClosed();
    }
    buffer.clear();
    pending.clear();
  };
  // A gap: one line on standard error (the events say it) and, in JSON, one of
  // its own where it happened among the packets.
  auto gap = [&] {
    if (!common.json || stats) return;
    buffer += fmt::format(
        "{{\"event\":\"gap\",\"time\":{},\"down_s\":{:.3f},\"cause\":{},\"down\":{},"
        "\"since_heard_s\":{:.3f}}}\n",
        JsonString(LocalTime(std::chrono::system_clock::now(), true)), link.DownSeconds(),
        JsonString(link.Cause()), JsonString(link.DownName()), link.SinceHeardSeconds());
  };
  while (status == kOk) {
    if (stopRequested.load()) break;
    if (count > 0 && taken + droppedKept.load() >= count) break;
    auto steadyNow = std::chrono::steady_clock::now();
    if (steadyNow >= deadline) break;
    if (stats && statsView.Due(steadyNow)) buffer += statsView.Snapshot(steadyNow, link.DownNow());
    // Asleep until a packet, the next thing due, a signal or the connection's end:
    // no wake-up while nothing happens.
    auto wait = std::chrono::nanoseconds::max();
    if (duration) wait = deadline - steadyNow;
    if (stats) wait = std::min(wait, std::chrono::nanoseconds(statsView.NextDue() - steadyNow));
    // Where a gap goes: gaps() counts one once every packet before it is taken, so
    // the count read before the Pop is of gaps before the next packet, and what
    // taking it adds lies after it, if that packet was already waiting. Into an
    // empty queue the next one may come after the gap or, in the moment before
    // the Pop wakes, before it: it is taken for after.
    const bool ready = queue->size() > 0;
    const uint64_t gapsReady = ready ? queue->gaps() : 0;
    auto packet = queue->PopFor(wait);
    if (!packet) {
      flush();
      if (stopRequested.load()) break;
      if (queue->closed() && queue->size() == 0) {
        // The connection was lost and --no-reconnect says not to come back.
        Err("kolvi watch: " + link.Cause() + "\n");
        status = kConnectionFailed;
      }
      continue;
    }
    const uint64_t before = ready ? gapsReady : queue->gaps();
    for (; gapsSeen < before; ++gapsSeen) gap();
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
    ++taken;
    if (stats) {
      counted((*packet)->cmd());
    } else {
      buffer += '\n';
      pending.emplace_back(buffer.size(), (*packet)->cmd());
    }
    if (queue->size() == 0 || buffer.size() >= kFlushAt) flush();
  }
  // Gaps after the last packet are told too.
  for (; gapsSeen < queue->gaps(); ++gapsSeen) gap();
  if (stats && status == kOk)
    buffer += statsView.Snapshot(std::chrono::steady_clock::now(), link.DownNow());
  flush();
  {
    std::lock_guard lock(wakeMu);
    wake = nullptr;
  }
  telescope->Close();
  std::string gapText = link.GapText();
  std::lock_guard lock(countsMutex);
  if (!quiet) Err(Summary(counts, printed, droppedKept.load(), stats, gapText));
  return status;
}

}  // namespace kolvi_cli
