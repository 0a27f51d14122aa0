// all-night: watches the telescope for as long as it runs. The link is dialled
// again after every drop, and the queue taken once keeps receiving, counting the
// gaps. Give the control service's URL; the telescope's own is the default.

#include <cstdio>
#include <string>

#include "kolvi/transport/reconnecting_client.h"

int main(int argc, char** argv) {
  using namespace kolvi::transport;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it happens, into a file too
  std::string url = argc > 1 ? argv[1] : "ws://192.168.88.1:9900/?client_id=all-night";
  ReconnectingClient telescope("all-night", 1, url, {}, [](const LinkEvent& e) {
    // In order, once per change, on the client's io thread.
    std::printf("link: %s%s\n", LinkStateName(e.state),
                e.cause ? (" (" + e.cause->message() + ")").c_str() : "");
  });
  auto packets = telescope.Subscribe({});  // lives across reconnects
  telescope.Start();
  for (uint64_t gaps = 0; auto packet = packets->Pop();) {
    if (packets->gaps() != gaps) gaps = packets->gaps(), std::puts("-- gap --");
    std::printf("packet: cmd %u\n", PacketCmd(*packet));
  }
}
