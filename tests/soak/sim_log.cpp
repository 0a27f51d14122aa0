/*
 * Turns log text that comes in arbitrary pieces into a list of faults. Feed joins the pieces in
 * partial_ until a newline completes a line, and line then tries three forms in turn: an end, a
 * start with a span, a start without one. A start appends a fault; an end fills in one already
 * listed.
 */
#include "sim_log.h"

#include <cstdio>
#include <ranges>

namespace soak {

namespace {

constexpr std::string_view kMark = "fault: #";

}  // namespace

void SimLogReader::Feed(std::string_view text) {
  while (!text.empty()) {
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos) {
      partial_.append(text);
      return;
    }
    partial_.append(text.substr(0, eol));
    text.remove_prefix(eol + 1);
    line(partial_);
    partial_.clear();
  }
}

void SimLogReader::line(const std::string& line) {
  size_t mark = line.find(kMark);
  if (mark == std::string::npos) return;
  // Steps back one character so that rest begins at the '#' the formats expect.
  const char* rest = line.c_str() + mark + kMark.size() - 1;
  unsigned number = 0;
  char kind[32] = {};
  double at = 0, span = 0;
  int used = 0;
  // sscanf's %n tells whether the literal text after the last conversion matched.
  if (std::sscanf(rest, "#%u %31s ended at %lf s%n", &number, kind, &at, &used) == 3 && used > 0) {
    // Searched from the newest, so a number used twice gets its end on the later fault; an end
    // without a start is dropped.
    for (SimFault& f : std::views::reverse(faults_)) {
      if (f.number == number) {
        f.ended = at;
        break;
      }
    }
    return;
  }
  used = 0;
  if (std::sscanf(rest, "#%u %31s at %lf s for %lf s:%n", &number, kind, &at, &span, &used) == 4 &&
      used > 0) {
    faults_.push_back({number, kind, at, span, std::nullopt});
    return;
  }
  used = 0;
  // The count alone is not enough: "#1 reset at 5 s" without the colon converts all three values
  // but leaves used at 0.
  if (std::sscanf(rest, "#%u %31s at %lf s:%n", &number, kind, &at, &used) == 3 && used > 0) {
    faults_.push_back({number, kind, at, 0, std::nullopt});
  }
}

std::vector<SimFault> ParseSimLog(std::string_view log) {
  SimLogReader reader;
  reader.Feed(log);
  reader.Feed("\n");  // a last line without its end
  return reader.Faults();
}

}  // namespace soak
