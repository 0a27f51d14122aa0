/*
 * Writes text straight to the file descriptors, with no buffer in between that would need flushing
 * before exit.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "kolvi/common/write_all.h"

namespace kolvi_cli {

// write may take only part of the text, so the loop goes on with the rest.
bool Out(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Err(std::string_view text) { kolvi::WriteAll(STDERR_FILENO, text); }

int Fail(int status, std::string_view message) {
  Err("kolvi: " + std::string(message) + "\n");
  return status;
}

}  // namespace kolvi_cli
