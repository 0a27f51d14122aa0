/*
 * Turns a comma-separated list of commands into inclusive number ranges and tests single command
 * numbers against them.
 */
#include "cmd_filter.h"

#include "kolvi/api/names.h"
#include "options.h"

namespace kolvi_cli {

std::optional<std::string> ParseRanges(std::string_view list, std::vector<Range>& out) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // A dash makes the item a range of plain numbers: "15200-15499" gives 15200 and 15499; without
    // one, both ends are the same command.
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto cmd = kolvi::api::ParseCommand(item);
      if (!cmd) return cmd.error().message();
      out.push_back({*cmd, *cmd});
      continue;
    }
    auto first = ParseUint32(item.substr(0, dash));
    auto last = ParseUint32(item.substr(dash + 1));
    if (!first || !last || *first > *last) return "bad range " + std::string(item);
    out.push_back({*first, *last});
  }
  // A trailing comma passes, as "12000," leaves nothing more to parse.
  if (out.empty()) return "empty list";
  return std::nullopt;
}

bool Kept(const std::vector<Range>& ranges, uint32_t cmd) {
  // No ranges means no filter.
  if (ranges.empty()) return true;
  for (const Range& r : ranges) {
    if (cmd >= r.first && cmd <= r.last) return true;
  }
  return false;
}

}  // namespace kolvi_cli
