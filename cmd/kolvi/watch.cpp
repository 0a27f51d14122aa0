// kolvi watch: every packet the telescope sends, one line (or JSON object) each,
// until a signal, --count or --duration ends it; then a summary on standard error.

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
#include "exit_status.h"
#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "names.h"
#include "options.h"
#include "output.h"
#include "packet_output.h"
#include "subcommands.h"

namespace kolvi_cli {

namespace {

constexpr const char* kUsage =
    "usage: kolvi watch [OPTIONS]\n"
    "\n"
    "Prints every packet as it arrives, one line each: local time, command number\n"
    "and name, module, type, data length, and the data decoded where its message is\n"
    "known (15234 as StreamType; others by --as or --map), else its first bytes in\n"
    "hex. With --json, one JSON object a line. Ends on SIGINT or SIGTERM, --count or\n"
    "--duration, and then writes on standard error how many packets of each command\n"
    "arrived and how many the printer could not keep up with.\n"
    "\n"
    "  --cmd LIST         only these command numbers: numbers, names or ranges,\n"
    "                     comma-separated (\"15200-15499,12000\")\n"
    "  --as CMD=MESSAGE   decode the data of CMD as MESSAGE (repeatable)\n"
    "  --map FILE         CMD=MESSAGE pairs, one a line, # comments\n"
    "  --count N          end once N packets (of those kept) have arrived, printed or not\n"
    "  --duration S       end after S seconds\n"
    "\n";

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr size_t kFlushAt = size_t{64} * 1024;

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested.store(true); }

// Per command: printed and refused by the full queue.
struct Counts {
  uint64_t printed = 0, dropped = 0;
};

std::string Summary(const std::map<uint32_t, Counts>& counts, uint64_t printed, uint64_t dropped) {
  std::string out = fmt::format("kolvi watch: {} packets printed, {} dropped (not kept up with)\n",
                                printed, dropped);
  for (const auto& [cmd, c] : counts) {
    std::string_view name = kolvi::api::CommandName(cmd);
    out += fmt::format("  cmd={}{}{} printed={} dropped={}\n", cmd, name.empty() ? "" : " ", name,
                       c.printed, c.dropped);
  }
  return out;
}

}  // namespace

int RunWatch(SubcommandArgs words) {
  Args args(words);
  CommonOptions common;
  Decoders decoders;
  std::vector<Range> ranges;
  uint64_t count = 0;  // none
  std::optional<std::chrono::milliseconds> duration;
  std::string value;
  while (!args.Done()) {
    if (args.Flag("--help") || args.Flag("-h")) {
      Out(std::string(kUsage) + kCommonHelp);
      return kOk;
    }
    if (ParseCommonOption(args, common)) continue;
    if (args.Value("--cmd", value)) {
      if (args.failed()) break;
      if (auto bad = ParseRanges(value, ranges)) args.Fail("--cmd " + value + ": " + *bad);
    } else if (args.Value("--as", value)) {
      if (args.failed()) break;
      if (auto added = decoders.Add(value); !added) args.Fail("--as: " + added.error());
    } else if (args.Value("--map", value)) {
      if (args.failed()) break;
      if (auto added = decoders.AddFile(value); !added) args.Fail("--map: " + added.error());
    } else if (args.Value("--count", value)) {
      if (args.failed()) break;
      auto n = ParseUint32(value);
      if (!n || *n == 0) args.Fail("--count " + value + ": not a count above 0");
      count = n.value_or(0);
    } else if (args.Value("--duration", value)) {
      if (args.failed()) break;
      duration = ParseSeconds(value);
      if (!duration) args.Fail("--duration " + value + ": not a number of seconds above 0");
    } else {
      args.Fail("unexpected argument " + args.Next());
    }
  }
  if (args.failed()) return Fail(kBadInput, "watch: " + args.error());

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
  auto queue = client.SubscribeNotifications([&](const kolvi::transport::Packet& p) {
    if (!Kept(ranges, p->cmd())) return;
    droppedKept.fetch_add(1);
    std::lock_guard lock(countsMutex);
    ++counts[p->cmd()].dropped;
  });
  if (auto opened = Open(client, common); !opened) {
    return Fail(kConnectionFailed, opened.error().message());
  }
  auto ended = client.Ended();
  auto deadline =
      duration ? std::optional(std::chrono::steady_clock::now() + *duration) : std::nullopt;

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
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    auto packet = queue->PopFor(kPoll);
    if (!packet) {
      flush();
      if (ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
          queue->size() == 0) {
        Err("kolvi: watch: " + ended.get().message() + "\n");
        status = kConnectionFailed;
      }
      continue;
    }
    if (!Kept(ranges, (*packet)->cmd())) continue;
    auto now = std::chrono::system_clock::now();
    if (common.json) {
      buffer += PacketJson(**packet, "\"time\":" + JsonString(LocalTime(now, true)) + ",", decoders,
                           common.secrets());
    } else {
      buffer += PacketLine(**packet, LocalTime(now, false), decoders, common.secrets());
    }
    buffer += '\n';
    ++printed;
    {
      std::lock_guard lock(countsMutex);
      ++counts[(*packet)->cmd()].printed;
    }
    if (queue->size() == 0 || buffer.size() >= kFlushAt) flush();
  }
  flush();
  (void)client.Close();
  std::lock_guard lock(countsMutex);
  Err(Summary(counts, printed, droppedKept.load()));
  return status;
}

}  // namespace kolvi_cli
