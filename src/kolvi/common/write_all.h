#pragma once
// Writes a whole text to a file descriptor with as few calls as the kernel allows,
// retrying short and interrupted writes, so a line is never split by the caller.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kolvi {

inline void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kolvi
