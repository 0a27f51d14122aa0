#include "sim_log.h"

#include <cstdio>

namespace soak {

namespace {

constexpr std::string_view kMark = "fault: #";

}  // namespace

std::vector<SimFault> ParseSimLog(std::string_view log) {
  std::vector<SimFault> faults;
  while (!log.empty()) {
    size_t eol = log.find('\n');
    std::string line(log.substr(0, eol));
    log.remove_prefix(eol == std::string_view::npos ? log.size() : eol + 1);
    size_t mark = line.find(kMark);
    if (mark == std::string::npos) continue;
    const char* rest = line.c_str() + mark + kMark.size() - 1;
    unsigned number = 0;
    char kind[32] = {};
    double at = 0, span = 0;
    int used = 0;
    // sscanf's %n tells whether the literal text after the last conversion matched.
    if (std::sscanf(rest, "#%u %31s ended at %lf s%n", &number, kind, &at, &used) == 3 &&
        used > 0) {
      for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
        if (it->number == number) {
          it->ended = at;
          break;
        }
      }
      continue;
    }
    used = 0;
    if (std::sscanf(rest, "#%u %31s at %lf s for %lf s:%n", &number, kind, &at, &span, &used) ==
            4 &&
        used > 0) {
      faults.push_back({number, kind, at, span, std::nullopt});
      continue;
    }
    used = 0;
    if (std::sscanf(rest, "#%u %31s at %lf s:%n", &number, kind, &at, &used) == 3 && used > 0) {
      faults.push_back({number, kind, at, 0, std::nullopt});
    }
  }
  return faults;
}

}  // namespace soak
