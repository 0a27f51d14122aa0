#include "output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "exit_status.h"
#include "kolvi/common/write_all.h"

namespace kolvi_cli {

namespace {

// The errno of standard output's last failed write.
std::atomic<int> outError{0};

}  // namespace

bool Out(std::string_view text, size_t* written) {
  if (written) *written = 0;
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      outError.store(errno);
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
    if (written) *written += static_cast<size_t>(n);
  }
  return true;
}

bool OutPipeClosed() { return outError.load() == EPIPE; }

int OutFailed(std::string_view subcommand) {
  if (OutPipeClosed()) return 128 + SIGPIPE;
  Err(fmt::format("kolvi {}: write standard output: {}\n", subcommand,
                  std::strerror(outError.load())));
  return kConnectionFailed;
}

void Err(std::string_view text) { kolvi::WriteAll(STDERR_FILENO, text); }

int Fail(int status, std::string_view message) {
  Err("kolvi: " + std::string(message) + "\n");
  return status;
}

}  // namespace kolvi_cli
