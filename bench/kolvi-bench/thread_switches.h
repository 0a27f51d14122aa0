#pragma once
// Context switches per thread of this process, from /proc/self/task/*/status:
// every time a thread went off its CPU, because it waited (voluntary) or was
// preempted (involuntary). A thread that sleeps undisturbed adds none.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace bench {

// Thread id to its switches so far, for every thread but the calling process's
// main thread (whose id is the process id).
inline std::map<long, uint64_t> OtherThreadSwitches() {
  std::map<long, uint64_t> out;
  long self = static_cast<long>(getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    long tid = std::stol(entry.path().filename().string());
    if (tid == self) continue;
    std::ifstream status(entry.path() / "status");
    uint64_t total = 0;
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    out[tid] = total;
  }
  return out;
}

}  // namespace bench
