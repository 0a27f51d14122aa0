/*
 * Reads the --faults command line, draws the fault schedule and runs the service that carries it
 * out. Each option fills either the plan's options or the service's settings; MakePlan then turns
 * the first into a list that is put into the second, and the settings are moved into the service.
 * The whole plan is logged before anything listens. After that one thread runs the io_context
 * until SIGINT or SIGTERM stops it.
 */
#include "fault_mode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "control_service.h"
#include "fault_plan.h"
#include "fault_service.h"
#include "kolvi/common/asio.h"
#include "kolvi/common/logger.h"
#include "mjpeg_service.h"
#include "test_pattern.h"

namespace sim {

using namespace kolvi;
using std::chrono::milliseconds;

namespace {

// Takes the text only if all of it is a number in range: from_chars stops at the first character
// it can't use, so "12x" parses as 12 but leaves ptr short of the end and fails. An empty text, a
// leading space and a number too large for T fail through ec. On false, out may already hold an
// out-of-range number, so it counts only on true.
template <typename T>
bool ParseWhole(std::string_view text, T lo, T hi, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= lo && out <= hi;
}

// Seconds with a fraction ("0.5"), to the millisecond, from lo to hi.
bool ParseSeconds(std::string_view text, double lo, double hi, milliseconds& out) {
  double s = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
  // Written as a negated range test so that "nan", which from_chars accepts, fails too:
  // comparisons with NaN are false, and s < lo || s > hi would let it through.
  if (ec != std::errc() || ptr != text.data() + text.size() || !(s >= lo && s <= hi)) return false;
  // Rounded, since a decimal fraction is seldom exact in binary and the product may fall just
  // short of a whole number; "0.5" gives 500.
  out = milliseconds(std::llround(s * 1000));
  return true;
}

// FaultMain accepts just these names and expects a value after each one. A new option needs an
// entry here, a branch in FaultMain's chain and its lines in FaultUsage; with no branch it would
// be taken and its value ignored.
constexpr std::string_view kValued[] = {"--faults",       "--addr",        "--fault-every",
                                        "--fault-kinds",  "--fault-count", "--fault-span",
                                        "--answer-delay", "--burst-size",  "--notify-every"};

}  // namespace

bool IsFaultOption(std::string_view arg) {
  for (std::string_view o : kValued) {
    if (o == arg && o != "--addr") return true;
  }
  return false;
}

// The defaults and limits in this text are typed by hand. They repeat the ranges in FaultMain and
// defaults such as PlanOptions::every, 20000 ms given here as 20, so a change there has to be made
// here as well.
void FaultUsage(std::FILE* to) {
  std::fputs(
      "flaky telescope, for reconnect and soak tests:\n"
      "  telescope-sim --faults SEED [--addr ADDRESS] [--fault-every S] [--fault-kinds LIST]\n"
      "                [--fault-count N] [--fault-span S] [--answer-delay S]\n"
      "                [--burst-size N] [--notify-every MS]\n"
      "\n"
      "  The normal scenario's services, with faults on a schedule drawn from SEED\n"
      "  (the same SEED and options, the same schedule). Each fault starts 0.5 S to\n"
      "  1.5 S after the end of the one before, times counted from the moment it\n"
      "  listens; after the last it serves on without faults. The schedule is printed\n"
      "  on standard error first, a line \"fault plan: #I at T s KIND[ for D s]\" each;\n"
      "  each fault is logged as it starts (\"fault: #I KIND at T s[ for D s]: ...\")\n"
      "  and ends (\"fault: #I KIND ended at T s\"). The kinds:\n"
      "    reset      every open control connection reset (TCP RST)\n"
      "    half-open  for a span, no byte read or written on any control connection,\n"
      "               pings included, none closed; new ones wait unserved till its end\n"
      "    reboot     for a span, both services closed: every connection closed and\n"
      "               connections refused; then it listens again on the same ports\n"
      "    delay      for a span, every request answered --answer-delay late\n"
      "    burst      --burst-size numbered notifications at once\n"
      "  Every open control connection gets a numbered notification every MS ms:\n"
      "  command 19900, type 2, data a ComResWithInt whose value is the number, a\n"
      "  counter from 1 over the simulator's life; each number goes to every\n"
      "  connection open then. As each connection ends it logs\n"
      "  \"seq: PEER first F last L count N\" (or \"seq: PEER none sent\").\n"
      "\n"
      "  --faults SEED       the schedule's seed, 0 to 18446744073709551615\n"
      "  --fault-every S     mean seconds from one fault to the next (default 20;\n"
      "                      0.1 to 86400)\n"
      "  --fault-kinds LIST  kinds to draw from, comma-separated (default all:\n"
      "                      reset,half-open,reboot,delay,burst)\n"
      "  --fault-count N     faults planned (default 100; 1 to 100000)\n"
      "  --fault-span S      the longest span in seconds; each is drawn from S/2 to S\n"
      "                      (default 8; 0.1 to 3600)\n"
      "  --answer-delay S    how late answers come in a delay span (default 12;\n"
      "                      0.1 to 3600)\n"
      "  --burst-size N      notifications in a burst (default 1000; 1 to 1000000)\n"
      "  --notify-every MS   period of the numbered notifications (default 100;\n"
      "                      0 sends none but bursts; at most 60000)\n",
      to);
}

// Returns 2 for a bad command line, 1 when the service cannot listen and 0 after a signal has
// stopped it. An option given twice keeps its last value.
int FaultMain(int argc, char** argv) {
  std::string addressText = "127.0.0.1";
  PlanOptions plan;
  plan.kinds.assign(std::begin(kFaultKinds), std::end(kFaultKinds));
  FaultSettings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool valued = std::find(std::begin(kValued), std::end(kValued), arg) != std::end(kValued);
    if (!valued) {
      std::fprintf(stderr, "telescope-sim: %s does not go with --faults (see --help)\n", argv[i]);
      return 2;
    }
    if (i + 1 == argc) {
      std::fprintf(stderr, "telescope-sim: %s needs a value\n", argv[i]);
      return 2;
    }
    std::string_view value = argv[++i];
    bool ok = true;
    if (arg == "--faults") {
      ok = ParseWhole<uint64_t>(value, 0, UINT64_MAX, plan.seed);
    } else if (arg == "--addr") {
      addressText = value;
    } else if (arg == "--fault-every") {
      ok = ParseSeconds(value, 0.1, 86400, plan.every);
    } else if (arg == "--fault-kinds") {
      plan.kinds = ParseKinds(value);
      // ParseKinds reports an unknown name as an empty list, which must not reach MakePlan: it
      // would plan no faults at all.
      ok = !plan.kinds.empty();
    } else if (arg == "--fault-count") {
      ok = ParseWhole<unsigned>(value, 1, 100000, plan.count);
    } else if (arg == "--fault-span") {
      ok = ParseSeconds(value, 0.1, 3600, plan.longestSpan);
    } else if (arg == "--answer-delay") {
      ok = ParseSeconds(value, 0.1, 3600, settings.answerDelay);
    } else if (arg == "--burst-size") {
      ok = ParseWhole<unsigned>(value, 1, 1000000, settings.burstSize);
    } else if (arg == "--notify-every") {
      unsigned ms = 0;
      ok = ParseWhole<unsigned>(value, 0, 60000, ms);
      settings.notifyEvery = milliseconds(ms);
    }
    if (!ok) {
      std::fprintf(stderr, "telescope-sim: bad value for %s: %s (see --help)\n", argv[i - 1],
                   argv[i]);
      return 2;
    }
  }
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(addressText, ec);
  if (ec) {
    std::fprintf(stderr, "telescope-sim: %s is not an IP address\n", addressText.c_str());
    return 2;
  }

  // plan holds the options and settings.plan the faults drawn from them. This has to come before
  // the settings are moved into the service; plan stays usable for the seed printed later.
  settings.plan = MakePlan(plan);
  log::Printf(
      "fault plan: seed {}, {} faults of {}, {} apart on average, spans up to {}, answers {} "
      "late in a delay, bursts of {}, a numbered notification every {} ms",
      plan.seed, plan.count, KindList(plan.kinds), Seconds(plan.every), Seconds(plan.longestSpan),
      Seconds(settings.answerDelay), settings.burstSize, settings.notifyEvery.count());
  for (const PlannedFault& f : settings.plan) log::Printf("fault plan: {}", PlanLine(f));

  const Images images{.width = 320, .height = 240, .snapshot = MakeSnapshot()};
  net::io_context ioc{1};
  FaultService service(ioc, address, std::move(settings), images);
  if (!service.Listen()) return 1;
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int signal) {
    log::Printf("sim: signal {}, stopping", signal);
    service.Stop();
    ioc.stop();
  });
  service.Start();
  std::string host = address.is_v6() ? "[" + addressText + "]" : addressText;
  std::printf(
      "telescope-sim: faults of seed %llu, control ws://%s:%u, stream http://%s:%u/secondstream\n",
      static_cast<unsigned long long>(plan.seed), host.c_str(), kControlPort, host.c_str(),
      kMjpegPort);
  // Standard output to a pipe or file is usually buffered in full, so without this a script
  // waiting for the line might not see it while the simulator runs.
  std::fflush(stdout);
  ioc.run();
  return 0;
}

}  // namespace sim
