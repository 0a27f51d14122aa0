// telescope-sim: a simulated telescope for the demo and the tests. Serves the
// control service (WebSocket, port 9900) and the MJPEG stream (HTTP, port 8092)
// on one address, loopback by default, with the behaviour of a named scenario.

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/logger.h"
#include "control_service.h"
#include "load_mode.h"
#include "mjpeg_service.h"
#include "scenario.h"
#include "test_pattern.h"

namespace {

using namespace kolvi;
using tcp = net::ip::tcp;

void usage(std::FILE* to) {
  std::fputs(
      "usage: telescope-sim [--addr ADDRESS] [--scenario NAME] [--mute]\n"
      "\n"
      "Serves a simulated telescope: the control service on ADDRESS:9900 and the\n"
      "MJPEG stream at http://ADDRESS:8092/secondstream. Ends on SIGINT or SIGTERM.\n"
      "\n"
      "  --addr ADDRESS    address to listen on (default 127.0.0.1)\n"
      "  --scenario NAME   behaviour to simulate (default normal)\n"
      "  --mute            the same as --scenario mute\n"
      "  --help            this text\n"
      "\n",
      to);
  sim::LoadUsage(to);
  std::fputs("\nscenarios:\n", to);
  for (const sim::Scenario& s : sim::Scenarios()) {
    std::fprintf(to, "  %-16s %.*s\n", std::string(s.name).c_str(),
                 static_cast<int>(s.description.size()), s.description.data());
  }
}

bool listen(tcp::acceptor& acceptor, const net::ip::address& address, unsigned short port) {
  beast::error_code ec;
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "telescope-sim: cannot listen on %s: %s\n",
                 (address.to_string() + ":" + std::to_string(port)).c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--load") return sim::LoadMain(argc, argv);
  }
  std::string addressText = "127.0.0.1";
  std::string scenarioName = "normal";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--addr" && i + 1 < argc) {
      addressText = argv[++i];
    } else if (arg == "--scenario" && i + 1 < argc) {
      scenarioName = argv[++i];
    } else if (arg == "--mute") {
      scenarioName = "mute";
    } else {
      std::fprintf(stderr, "telescope-sim: unknown argument %s\n\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  const sim::Scenario* scenario = sim::FindScenario(scenarioName);
  if (!scenario) {
    std::fprintf(stderr, "telescope-sim: unknown scenario %s\n\n", scenarioName.c_str());
    usage(stderr);
    return 2;
  }
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(addressText, ec);
  if (ec) {
    std::fprintf(stderr, "telescope-sim: %s is not an IP address\n", addressText.c_str());
    return 2;
  }

  const std::vector<std::string> frames = sim::MakeTestPattern(320, 240, 8);

  net::io_context ioc{1};
  tcp::acceptor control(ioc), mjpeg(ioc);
  if (!listen(control, address, sim::kControlPort) || !listen(mjpeg, address, sim::kMjpegPort)) {
    return 1;
  }
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int signal) {
    log::Printf("sim: signal {}, stopping", signal);
    ioc.stop();
  });
  net::co_spawn(ioc, sim::ServeControl(control, *scenario), net::detached);
  net::co_spawn(ioc, sim::ServeMjpeg(mjpeg, *scenario, frames), net::detached);

  std::string host = address.is_v6() ? "[" + addressText + "]" : addressText;
  std::printf("telescope-sim: scenario %s, control ws://%s:%u, stream http://%s:%u/secondstream\n",
              std::string(scenario->name).c_str(), host.c_str(), sim::kControlPort, host.c_str(),
              sim::kMjpegPort);
  std::fflush(stdout);
  ioc.run();
  return 0;
}
