/*
 * Prefixes a text with the local time and sends it, newline added, to standard error from one
 * buffer, usually in a single write call.
 */
#include "common/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace kolvi::log {

namespace {

// Writes the whole buffer to the descriptor, retrying short and interrupted writes.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line, and the caller is not told.
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  // A four-digit year gives 20 characters plus the terminator, which fits in 32; len leaves the
  // terminator out.
  size_t len = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(len + text.size() + 1);
  line.append(prefix, len);
  line.append(text);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

}  // namespace kolvi::log
