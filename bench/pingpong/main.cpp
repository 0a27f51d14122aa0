// kolvi-pingpong: the floor for `kolvi-bench rtt`, a plain TCP round trip between
// two processes on the loopback, with messages of a request's size.
//
//   kolvi-pingpong serve ADDRESS PORT         echo every byte back, one client at a time
//   kolvi-pingpong ping ADDRESS PORT N [BYTES] N round trips of BYTES (default 32)
//
// ping prints n=N p50_us=A p99_us=B total_s=T (nearest-rank percentiles).

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kolvi-bench/percentile.h"
#include "support/raw_socket.h"

namespace {

// Returns only when setup fails: 2 for an address that does not parse, 1 when the socket cannot
// listen. A further client waits in the listen backlog until the current one disconnects.
int Serve(const std::string& host, uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!bench::MakeAddress(host, port, addr, len)) {
    std::fprintf(stderr, "kolvi-pingpong: %s is not a numeric address\n", host.c_str());
    return 2;
  }
  int listener = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Has to be set before bind, so that a restarted server can take the port while old connections
  // linger in TIME_WAIT.
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener, 16) != 0) {
    std::fprintf(stderr, "kolvi-pingpong: cannot listen on %s:%u: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("kolvi-pingpong: echoing on %s:%u\n", host.c_str(), port);
  // The loop below never returns, so without the flush this line would stay in the buffer when
  // stdout is a pipe or a file.
  std::fflush(stdout);
  while (true) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bench::NoDelay(fd);
    char buf[4096];
    while (true) {
      // Echoes whatever has arrived, without regard to message boundaries: a 10000-byte message
      // goes back in at least three pieces, which ReadFull in Ping puts together. End of stream or
      // a failure ends this client only.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0 || !bench::WriteFull(fd, buf, static_cast<size_t>(n))) break;
    }
    close(fd);
  }
}

// Keeps one message in flight at a time, so each sample is a full round trip with no queueing
// behind earlier ones. Both arguments must be at least 1, which main checks.
int Ping(const std::string& host, uint16_t port, uint64_t count, size_t bytes) {
  int fd = bench::Dial(host, port);
  if (fd < 0) {
    std::fprintf(stderr, "kolvi-pingpong: connect %s:%u: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  std::string out(bytes, 'p'), in(bytes, '\0');
  std::vector<double> micros;
  micros.reserve(count);
  auto begin = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!bench::WriteFull(fd, out.data(), bytes) || !bench::ReadFull(fd, in.data(), bytes)) {
      std::fputs("kolvi-pingpong: the echo broke off\n", stderr);
      return 1;
    }
    // Taken once all the bytes are back, not at the first piece.
    auto t1 = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Also covers the clock reads and the storing of samples, so it comes out slightly above the sum
  // of the round trips.
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  close(fd);
  double p50 = bench::NearestRank(micros, 50);
  double p99 = bench::NearestRank(micros, 99);
  std::printf("n=%llu p50_us=%.1f p99_us=%.1f total_s=%.6f\n",
              static_cast<unsigned long long>(count), p50, p99, total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4)
    return Serve(argv[2], static_cast<uint16_t>(std::stoul(argv[3])));
  if (mode == "ping" && (argc == 5 || argc == 6)) {
    size_t bytes = argc == 6 ? std::stoul(argv[5]) : 32;
    uint64_t count = std::stoull(argv[4]);
    // With no bytes, WriteFull and ReadFull would succeed at once without touching the socket;
    // with no round trips, there would be no samples to rank.
    if (count == 0 || bytes == 0) {
      std::fputs("kolvi-pingpong: N and BYTES must be at least 1\n", stderr);
      return 2;
    }
    return Ping(argv[2], static_cast<uint16_t>(std::stoul(argv[3])), count, bytes);
  }
  std::fputs(
      "usage: kolvi-pingpong serve ADDRESS PORT\n"
      "       kolvi-pingpong ping ADDRESS PORT N [BYTES]\n",
      stderr);
  return 2;
}
