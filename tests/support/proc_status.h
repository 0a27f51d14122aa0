#pragma once
// A field of a process's /proc/PID/status, in KiB: what the memory checks read
// (VmRSS now, VmHWM the peak).

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace testing_support {

// The field's value ("VmRSS", "VmHWM"), of `pid` or of this process; -1 when it
// cannot be read.
inline long StatusKiB(std::string_view field, pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

inline long RssKiB() { return StatusKiB("VmRSS"); }

}  // namespace testing_support
