// telescope-sim: a simulated telescope for the demo and the tests. Serves the
// control service (WebSocket, port 9900) and the MJPEG stream (HTTP, port 8092)
// on one address, loopback by default, with the behaviour of a named scenario.

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "control_service.h"
#include "kolvi/common/asio.h"
#include "kolvi/common/logger.h"
#include "kolvi/record/format.h"
#include "listen.h"
#include "load_mode.h"
#include "mjpeg_service.h"
#include "replay_plan.h"
#include "replay_service.h"
#include "scenario.h"
#include "test_pattern.h"

namespace {

using namespace kolvi;
using tcp = net::ip::tcp;

// Prints the help text to the given stream: standard output when it was asked for, standard error
// after a bad argument. The scenario list comes from the table itself, so a new row shows up here
// without an edit to the text.
void usage(std::FILE* to) {
  std::fputs(
      "usage: telescope-sim [--addr ADDRESS] [--scenario NAME | --mute | --replay FILE]\n"
      "       telescope-sim --help\n"
      "\n"
      "Serves a simulated telescope on one address: the control service (WebSocket)\n"
      "on ADDRESS:9900 and the MJPEG stream at http://ADDRESS:8092/secondstream.\n"
      "Prints one line on standard output once it listens, logs what it receives on\n"
      "standard error, and runs until SIGINT or SIGTERM.\n"
      "\n"
      "  --addr ADDRESS    IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
      "  --scenario NAME   behaviour to simulate, one of the scenarios below\n"
      "                    (default normal)\n"
      "  --mute            the same as --scenario mute\n"
      "  --replay FILE     play a recording of `kolvi record` on the control service:\n"
      "                    what came unasked at its recorded times from each\n"
      "                    connection's start, and to each request the answers that\n"
      "                    followed the same request, at the same delays (a request\n"
      "                    never recorded gets the normal scenario's answer); MJPEG as\n"
      "                    in the normal scenario. A malformed FILE is refused, exit 2\n"
      "  -h, --help        print this text and exit\n"
      "\n",
      to);
  sim::LoadUsage(to);
  std::fputs("\nScenarios:\n", to);
  // A first pass finds the longest name, so that the descriptions line up in one column.
  size_t width = 0;
  for (const sim::Scenario& s : sim::Scenarios()) width = std::max(width, s.name.size());
  for (const sim::Scenario& s : sim::Scenarios()) {
    // The names are string_views, which need not end in a null byte, so each goes out with its
    // length as the precision. printf takes widths and precisions as int, hence the casts.
    std::fprintf(to, "  %-*.*s  %.*s\n", static_cast<int>(width), static_cast<int>(s.name.size()),
                 s.name.data(), static_cast<int>(s.description.size()), s.description.data());
  }
  std::fputs(
      "\n"
      "Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot listen, 2 on a bad\n"
      "argument.\n",
      to);
}

// Reports a bad command line and returns the exit status for it.
int badArgument(const std::string& what) {
  std::fprintf(stderr, "telescope-sim: %s\n\n", what.c_str());
  usage(stderr);
  return 2;
}

int run(int argc, char** argv) {
  // Load mode takes over the whole command line, so it is looked for before any other argument is
  // judged. It wins wherever it stands, even after --help, and its own options never reach the
  // loop below, which would refuse them as unknown.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--load") return sim::LoadMain(argc, argv);
  }
  std::string addressText = "127.0.0.1";
  std::string scenarioName = "normal";
  std::optional<std::string> replayFile;
  // Records that a scenario was named at all. Comparing the name with the default would miss an
  // explicit "--scenario normal" next to --replay.
  bool scenarioGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if ((arg == "--addr" || arg == "--scenario" || arg == "--replay") && i + 1 == argc) {
      // Checked before the branches that read argv[++i], so those always have a next argument to
      // take. The value is taken as it stands, even if it begins with a dash.
      return badArgument(std::string(arg) + " needs a value");
    } else if (arg == "--addr") {
      addressText = argv[++i];
    } else if (arg == "--scenario") {
      scenarioName = argv[++i];
      scenarioGiven = true;
    } else if (arg == "--mute") {
      scenarioName = "mute";
      scenarioGiven = true;
    } else if (arg == "--replay") {
      replayFile = argv[++i];
    } else {
      return badArgument("unknown argument " + std::string(arg));
    }
  }
  // Checked after the loop, so the order of the options does not matter.
  if (replayFile && scenarioGiven)
    return badArgument("--replay goes without --scenario and --mute");
  // Also looked up in a replay: the name is then still "normal", and that row decides how the
  // MJPEG side behaves.
  const sim::Scenario* scenario = sim::FindScenario(scenarioName);
  if (!scenario) return badArgument("unknown scenario " + scenarioName);
  // A recording is read and checked whole before anything listens.
  sim::ReplayPlan plan;
  if (replayFile) {
    auto recording = recording::ReadRecording(*replayFile);
    if (!recording) {
      std::fprintf(stderr, "telescope-sim: %s\n", recording.error().message().c_str());
      return 2;
    }
    // A recording that is cut short gets a warning only; the entries that could be read are still
    // played.
    if (recording->cutShort) {
      std::fprintf(stderr, "telescope-sim: %s: %s\n", replayFile->c_str(),
                   recording->cutShort->c_str());
    }
    plan = sim::PlanReplay(*recording);
  }
  // The overload with an error code keeps a mistyped address from throwing, which would end in
  // main's handler with status 1 instead of 2.
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(addressText, ec);
  if (ec) {
    std::fprintf(stderr, "telescope-sim: %s is not an IP address\n", addressText.c_str());
    return 2;
  }

  // The service coroutines take the plan and the images by reference. Both are declared before the
  // io_context, so they outlive it and any coroutine still suspended when it is destroyed.
  const sim::Images images{.width = 320, .height = 240, .snapshot = sim::MakeSnapshot()};

  // One thread runs everything: the hint of 1 matches the single run() call below, so no two
  // handlers run at the same time.
  net::io_context ioc{1};
  tcp::acceptor control(ioc), mjpeg(ioc);
  bool serveHttp = scenario->http != sim::HttpMode::Off;
  // Both ports are bound before any service starts and before the ready line is printed. With
  // HttpMode::Off the second acceptor stays unopened, and a client's connection to that port is
  // not taken here.
  if (!sim::Listen(control, address, sim::kControlPort) ||
      (serveHttp && !sim::Listen(mjpeg, address, sim::kMjpegPort))) {
    return 1;
  }
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  // The pending wait also counts as work for the io_context, so run() goes on until a signal comes
  // even if both services have ended.
  signals.async_wait([&](beast::error_code, int signal) {
    log::Printf("sim: signal {}, stopping", signal);
    ioc.stop();
  });
  if (replayFile) {
    net::co_spawn(ioc, sim::ServeReplay(control, plan), net::detached);
  } else {
    net::co_spawn(ioc, sim::ServeControl(control, *scenario), net::detached);
  }
  if (serveHttp) net::co_spawn(ioc, sim::ServeMjpeg(mjpeg, *scenario, images), net::detached);

  // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
  // [::1]:9900.
  std::string host = address.is_v6() ? "[" + addressText + "]" : addressText;
  std::string what =
      replayFile ? "replay of " + *replayFile : "scenario " + std::string(scenario->name);
  std::printf("telescope-sim: %s, control ws://%s:%u, stream http://%s:%u/secondstream\n",
              what.c_str(), host.c_str(), sim::kControlPort, host.c_str(), sim::kMjpegPort);
  // Standard output is usually buffered in full when it goes to a pipe; without the flush, a
  // program waiting for this line would not see it while the simulator runs.
  std::fflush(stdout);
  ioc.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Asio reports a failure it cannot return (a thread or a descriptor it cannot
  // get) by throwing; say what it was instead of aborting.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telescope-sim: %s\n", e.what());
    return 1;
  }
}
