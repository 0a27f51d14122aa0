// soak-sequence: the numbered notifications in what `kolvi watch --json` printed
// or `kolvi record` wrote, checked as the soak client checks its own: each number
// once and above the one before, a number missing only where a gap line lies
// between the numbers around the hole. The lines are read as the recording's
// Line message, whose names cover watch's packet and gap objects too.
//
//   soak-sequence NAME FILE
//
// Prints one summary line; exits 0 when every number is accounted for, 1 when
// not, 2 when FILE cannot be read.

#include <google/protobuf/util/json_util.h>

#include <fmt/core.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/record/recording.pb.h"
#include "sequence_check.h"

namespace {

constexpr uint32_t kNumbered = 19900;  // the fault mode's numbered notifications

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: soak-sequence NAME FILE\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  std::ifstream in(argv[2]);
  if (!in) {
    std::fprintf(stderr, "soak-sequence: cannot read %s\n", argv[2]);
    return 2;
  }
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  soak::SequenceCheck check;
  uint64_t gaps = 0, lines = 0, unreadable = 0;
  for (std::string text; std::getline(in, text);) {
    ++lines;
    kolvi::recording::Line line;
    if (!google::protobuf::util::JsonStringToMessage(text, &line, options).ok()) {
      ++unreadable;  // the header of a recording, or a last line cut short
      continue;
    }
    if (line.event() == "gap") {
      ++gaps;
      continue;
    }
    if (line.cmd() != kNumbered || line.type() != "notification") continue;
    ComResWithInt m;
    if (!m.ParseFromString(line.data()) || m.value() <= 0) {
      check.Undecodable();
      continue;
    }
    check.Took(m.value(), gaps, gaps);
  }
  auto r = check.result();
  fmt::print(
      "{}: {} numbered notifications ({}..{}) in {} lines, {} gap lines; {} missing at {} gaps, "
      "{} unexplained, {} repeated, {} undecodable\n",
      name, r.received, r.first, r.last, lines, gaps, r.missingAtGaps, r.gapsWithHoles,
      r.unexplained, r.repeated, r.undecodable);
  for (const auto& p : r.problems) fmt::print("{}:   {}\n", name, p);
  // The header is the one line that is no message; any other is a fault.
  bool ok = r.received > 0 && r.unexplained == 0 && r.repeated == 0 && r.undecodable == 0 &&
            unreadable <= 1;
  return ok ? 0 : 1;
}
