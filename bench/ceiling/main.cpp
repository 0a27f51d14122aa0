// kolvi-ceiling URL: the fastest reading of a load peer's flood that this machine
// allows, the yardstick for `kolvi-bench flood`. A raw socket, a minimal WebSocket
// handshake, frames taken apart in place and the command number read straight off
// the packet's bytes: no protobuf, no queue, no copy. Prints received=K elapsed_s=T,
// the clock running from the end of the handshake to the end packet (15299).

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "support/flood_frames.h"
#include "support/raw_socket.h"

using bench::CmdOf;
using bench::kEndCmd;
using bench::kFloodCmd;
using bench::Target;

int main(int argc, char** argv) {
  Target t;
  if (argc != 2 || !bench::ParseUrl(argv[1], t)) {
    std::fputs("usage: kolvi-ceiling ws://ADDRESS:PORT/PATH (a numeric address)\n", stderr);
    return 2;
  }
  int fd = bench::Dial(t.host, t.port);
  if (fd < 0) {
    std::fprintf(stderr, "kolvi-ceiling: connect %s: %s\n", t.authority.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::string request = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.authority +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!bench::WriteFull(fd, request.data(), request.size())) {
    std::fputs("kolvi-ceiling: cannot send the handshake\n", stderr);
    return 1;
  }

  constexpr size_t kCap = 1 << 20;
  auto buf = std::make_unique<unsigned char[]>(kCap);
  size_t have = 0;
  size_t headerEnd = std::string_view::npos;
  while (headerEnd == std::string_view::npos) {
    ssize_t n = ::read(fd, buf.get() + have, kCap - have);
    if (n <= 0) {
      std::fputs("kolvi-ceiling: the handshake was not answered\n", stderr);
      return 1;
    }
    have += static_cast<size_t>(n);
    headerEnd = std::string_view(reinterpret_cast<char*>(buf.get()), have).find("\r\n\r\n");
  }
  if (!std::string_view(reinterpret_cast<char*>(buf.get()), have).starts_with("HTTP/1.1 101")) {
    std::fputs("kolvi-ceiling: the handshake was refused\n", stderr);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  size_t pos = headerEnd + 4;

  uint64_t received = 0;
  bool ended = false;
  while (!ended) {
    // Whole frames in the buffer, in place.
    while (have - pos >= 2) {
      const unsigned char* f = buf.get() + pos;
      unsigned opcode = f[0] & 0x0f;
      bool masked = f[1] & 0x80;
      uint64_t len = f[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (have - pos < 4) break;
        len = (uint64_t{f[2]} << 8) | f[3];
        head = 4;
      } else if (len == 127) {
        if (have - pos < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | f[2 + i];
        head = 10;
      }
      if (masked) {
        std::fputs("kolvi-ceiling: a masked frame from the server\n", stderr);
        return 1;
      }
      if (len > kCap - head) {
        std::fputs("kolvi-ceiling: frame too large\n", stderr);
        return 1;
      }
      if (have - pos < head + len) break;
      const unsigned char* payload = f + head;
      if (opcode == 0x1 || opcode == 0x2) {
        uint32_t cmd = CmdOf(payload, payload + len);
        if (cmd == kFloodCmd) {
          ++received;
        } else if (cmd == kEndCmd) {
          ended = true;
          pos += head + len;
          break;
        }
      } else if (opcode == 0x8) {
        std::fputs("kolvi-ceiling: the peer closed before the end packet\n", stderr);
        return 1;
      }
      pos += head + len;
    }
    if (ended) break;
    // Keep the partial frame, read more behind it.
    std::memmove(buf.get(), buf.get() + pos, have - pos);
    have -= pos;
    pos = 0;
    ssize_t n = ::read(fd, buf.get() + have, kCap - have);
    if (n <= 0) {
      std::fputs("kolvi-ceiling: the connection ended before the end packet\n", stderr);
      return 1;
    }
    have += static_cast<size_t>(n);
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  std::printf("received=%llu elapsed_s=%.6f\n", static_cast<unsigned long long>(received), elapsed);
  return 0;
}
