// Fuzzes the MJPEG stream's multipart parser against itself: the parts, the
// failure and the end are the same whether the body comes whole or cut into
// pieces of the size the first byte gives, and what it holds of an unfinished
// part stays within its limits however the peer sends it.
//
// Input: one byte (the piece size is 1 + byte % 64), then the body; the boundary
// is "b", a part at most 256 bytes, its header lines at most 64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kolvi/mjpeg/multipart.h"

namespace {

using kolvi::mjpeg::MultipartParser;
using kolvi::mjpeg::PartLimits;

constexpr PartLimits kLimits{.maxBody = 256, .maxHeader = 64};

struct Outcome {
  std::vector<std::string> parts;  // content type, a NUL, the body
  std::optional<std::string> error;
  bool closed = false;
};

Outcome Run(std::string_view body, size_t step) {
  MultipartParser parser("b", kLimits);
  Outcome out;
  for (size_t at = 0; at < body.size() && !out.error; at += step) {
    std::string_view piece = body.substr(at, step);
    if (auto fed = parser.Feed(piece); !fed) out.error = fed.error().message();
    while (auto part = parser.Next()) out.parts.push_back(part->contentType + '\0' + part->body);
    // A part, its header lines, the delimiter and one piece at most.
    FUZZ_CHECK(parser.unfinished() <= kLimits.maxBody + kLimits.maxHeader + step + 8);
    for (const std::string& p : out.parts) {
      FUZZ_CHECK(p.size() <= kLimits.maxBody + kLimits.maxHeader + 1);
    }
  }
  out.closed = parser.closed();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Run(body, body.size() + 1);
  Outcome cut = Run(body, step);
  FUZZ_CHECK(whole.parts == cut.parts);
  FUZZ_CHECK(whole.error == cut.error);
  FUZZ_CHECK(whole.closed == cut.closed);
  return 0;
}
