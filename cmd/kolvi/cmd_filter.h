#pragma once
// The command numbers that a user keeps (--cmd of watch and send --watch):
// numbers, names or ranges, comma-separated ("15200-15499,12000").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvi_cli {

struct Range {
  uint32_t first, last;
};

// Adds the list's ranges to `out`; what is wrong with the list, if anything.
std::optional<std::string> ParseRanges(std::string_view list, std::vector<Range>& out);

// True when `cmd` is in one of the ranges, or there are none.
bool Kept(const std::vector<Range>& ranges, uint32_t cmd);

}  // namespace kolvi_cli
