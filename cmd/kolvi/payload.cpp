/*
 * Resolves a payload argument to its text, reading standard input and files through one capped
 * loop and returning each failure as a message.
 */
#include "payload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolvi_cli {

namespace {

constexpr size_t kMaxPayloadText = size_t{64} * 1024 * 1024;

std::expected<std::string, std::string> ReadAll(int fd, const std::string& what) {
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(what + ": " + std::strerror(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // Checked after the append, so the text can pass the cap by at most one buffer; exactly 64 MiB
    // is still accepted.
    if (text.size() > kMaxPayloadText) return std::unexpected(what + ": larger than 64 MiB");
  }
}

}  // namespace

std::expected<std::string, std::string> PayloadText(const std::string& arg) {
  if (arg == "-") return ReadAll(STDIN_FILENO, "standard input");
  if (!arg.starts_with("@")) return arg;
  std::string path = arg.substr(1);
  // A FIFO is read as it comes (`@<(command)`), so the open may wait for its writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  auto text = ReadAll(fd, path);
  ::close(fd);
  return text;
}

}  // namespace kolvi_cli
