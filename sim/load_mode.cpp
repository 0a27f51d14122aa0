/*
 * Turns the command line into LoadOptions and a listening address, then runs the load peer on this
 * thread until a signal stops it. Arguments are checked before a socket is opened. The exit status
 * is 2 for a bad argument, 1 when the port cannot be opened and 0 once the loop has ended.
 */
#include "load_mode.h"

#include <charconv>
#include <string>
#include <string_view>

#include "kolvi/common/asio.h"
#include "kolvi/common/logger.h"
#include "listen.h"
#include "load_service.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;

namespace {

// The whole text must be a number: 80x leaves ptr short of the end, and an empty text, or -1 for
// an unsigned type, fails in from_chars. The output can already be overwritten when the result is
// false, as with 200000 against a maximum of 100000.
template <typename T>
bool ParseNumber(std::string_view text, T max, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out <= max;
}

}  // namespace

void LoadUsage(std::FILE* to) {
  std::fputs(
      "load peer, for benchmarks:\n"
      "  telescope-sim --load [--addr ADDRESS] [--port PORT] [--count N] [--payload BYTES]\n"
      "                [--rate HZ]\n"
      "\n"
      "  Serves only a control service on ADDRESS:PORT (default 127.0.0.1:9900). Each\n"
      "  connection gets N packets (default 100000) of command 15234, type 2, with BYTES\n"
      "  bytes of data (default 16), written as fast as the socket takes them or, with\n"
      "  --rate, one every 1/HZ seconds (HZ from 1 to 100000, on deadlines counted from\n"
      "  the first, so the rate does not drift), then one packet of command 15299,\n"
      "  type 2; from then on every request is answered at once with a packet of its\n"
      "  command, type 1, and its data.\n",
      to);
}

int LoadMain(int argc, char** argv) {
  std::string addressText = "127.0.0.1";
  unsigned short port = 9900;
  LoadOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool ok = true;
    if (arg == "--load") {
      continue;
    } else if (arg == "--addr" && i + 1 < argc) {
      addressText = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      ok = ParseNumber<unsigned short>(argv[++i], 65535, port) && port != 0;
    } else if (arg == "--count" && i + 1 < argc) {
      ok = ParseNumber<uint64_t>(argv[++i], UINT64_MAX, options.count);
    } else if (arg == "--payload" && i + 1 < argc) {
      ok = ParseNumber<size_t>(argv[++i], 16 << 20, options.payload);
    } else if (arg == "--rate" && i + 1 < argc) {
      ok = ParseNumber<uint32_t>(argv[++i], 100000, options.rate) && options.rate != 0;
    } else {
      // An option given last, without its value, also ends up here.
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "telescope-sim: bad load argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(addressText, ec);
  if (ec) {
    std::fprintf(stderr, "telescope-sim: %s is not an IP address\n", addressText.c_str());
    return 2;
  }

  net::io_context ioc{1};
  tcp::acceptor acceptor(ioc);
  if (!Listen(acceptor, address, port)) return 1;
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int signal) {
    log::Printf("sim: signal {}, stopping", signal);
    ioc.stop();
  });
  // The coroutine keeps a reference to acceptor and options, which stay in scope until run
  // returns.
  net::co_spawn(ioc, ServeLoad(acceptor, options), net::detached);
  // IPv6 text has colons of its own, so brackets keep the port apart in the URL.
  std::string host = address.is_v6() ? "[" + addressText + "]" : addressText;
  std::string pace = options.rate > 0 ? " at " + std::to_string(options.rate) + " Hz" : "";
  std::printf("telescope-sim: load peer ws://%s:%u, %llu packets of %zu bytes per connection%s\n",
              host.c_str(), port, static_cast<unsigned long long>(options.count), options.payload,
              pace.c_str());
  // The loop below blocks until the end, and a piped stdout would hold the line back until then.
  std::fflush(stdout);
  ioc.run();
  return 0;
}

}  // namespace sim
