/*
 * Tallies packets per command and turns the tally into text, a terminal table or one JSON line.
 * Count adds to the map; Snapshot reads it, divides by the time since the previous snapshot and
 * begins a new interval, so each call changes what the next one reports. Nothing here locks:
 * watch's loop makes both calls from one thread and writes out the returned string itself.
 * GapSummary keeps no state.
 */
#include "watch_stats.h"

#include <fmt/core.h>

#include "kolvi/api/commands.h"
#include "link_down.h"
#include "packet_output.h"

namespace kolvi_cli {

// The first packet of a command creates its zeroed entry, so only commands that have arrived are
// listed, in number order.
void WatchStats::Count(uint32_t cmd, std::chrono::system_clock::time_point when) {
  Command& c = commands_[cmd];
  ++c.total;
  ++c.interval;
  c.last = when;
}

// Each part brings its own "; " so the caller can append the result as it is. Watch passes ended
// outages in downSeconds and a running one in downAtEnd.
std::string GapSummary(uint64_t gaps, double downSeconds, std::optional<double> downAtEnd) {
  std::string out;
  if (gaps > 0) {
    out = fmt::format("; {} {}, the link down {:.1f} s in all", gaps, gaps == 1 ? "gap" : "gaps",
                      downSeconds);
  }
  if (downAtEnd) out += fmt::format("; the link down at the end, for {:.1f} s", *downAtEnd);
  return out;
}

std::string WatchStats::Snapshot(std::chrono::steady_clock::time_point now,
                                 const std::optional<Down>& down) {
  double span = std::chrono::duration<double>(now - last_).count();
  double elapsed = std::chrono::duration<double>(now - start_).count();
  // Moved only after span is taken; Due and NextDue count from here, so a late snapshot delays the
  // next instead of causing a burst.
  last_ = now;
  auto wall = std::chrono::system_clock::now();
  uint64_t total = 0, interval = 0;
  for (const auto& [cmd, c] : commands_) {
    total += c.total;
    interval += c.interval;
  }
  // Divides by the real span, not a nominal second: 30 packets in 1.5 s give 20.0. A zero span
  // gives 0.
  auto rate = [&](uint64_t n) { return span > 0 ? static_cast<double>(n) / span : 0.0; };
  std::string out;
  if (terminal_) {
    // Home and clear, then the table: the view stays in place.
    out = fmt::format(
        "\x1b[H\x1b[2Jkolvi watch --stats  {}  {:.0f} s  {:.1f} packets/s  {} in all\n\n",
        LocalTime(wall, false), elapsed, rate(interval), total);
    if (down) {
      std::string why = DownWords(down->cause);
      out += fmt::format("link down {:.0f} s{}{}; trying again\n\n", down->sinceHeard,
                         why.empty() ? "" : ", ", why);
    }
    out += fmt::format("{:>6}  {:<28} {:>10} {:>10}  {}\n", "cmd", "name", "per s", "total",
                       "last seen");
    for (const auto& [cmd, c] : commands_) {
      std::string_view name = kolvi::api::CommandName(cmd);
      out += fmt::format("{:>6}  {:<28} {:>10.1f} {:>10}  {}\n", cmd, name.empty() ? "-" : name,
                         rate(c.interval), c.total, LocalTime(c.last, false));
    }
  } else {
    out = fmt::format("{{\"time\":{},\"t\":{:.3f},\"rate\":{:.1f},\"total\":{},\"commands\":[",
                      JsonString(LocalTime(wall, true)), elapsed, rate(interval), total);
    bool first = true;
    for (const auto& [cmd, c] : commands_) {
      out += first ? "" : ",";
      first = false;
      out += fmt::format("{{\"cmd\":{}", cmd);
      if (auto name = kolvi::api::CommandName(cmd); !name.empty()) {
        out += ",\"name\":" + JsonString(name);
      }
      out += fmt::format(",\"rate\":{:.1f},\"total\":{},\"last\":{}}}", rate(c.interval), c.total,
                         JsonString(LocalTime(c.last, true)));
    }
    out += "]";
    if (down) {
      out +=
          fmt::format(",\"down\":{},\"since_heard_s\":{:.1f}",
                      JsonString(kolvi::transport::DownCauseName(down->cause)), down->sinceHeard);
    }
    out += "}\n";
  }
  // Totals and last times stay, so a command gone quiet remains listed at rate 0.0.
  for (auto& [cmd, c] : commands_) c.interval = 0;
  return out;
}

}  // namespace kolvi_cli
