/*
 * Makes the lines of a recording and reads a whole one back. HeaderLine, MessageLine and GapLine
 * each fill a protobuf message and print it with ToJsonLine; MessageLine also puts the packet's
 * own JSON in front. On the way back, ParseRecording takes the header and then line after line:
 * FromJson fills a Line, and a non-empty event sends it to CheckGap, anything else to CheckLine.
 * Gaps and entries share one clock, lastT, so t may not fall from one line to the next. The checks
 * return bare text; ParseRecording adds the line number and ReadRecording the path.
 */
#include "kolvi/record/format.h"

#include <google/protobuf/util/json_util.h>

#include <fmt/core.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/json.h"
#include "kolvi/record/json_line.h"

namespace kolvi::recording {

namespace pb = google::protobuf;

std::string HeaderLine(std::string_view address, std::string_view mode, std::string_view listen,
                       std::chrono::system_clock::time_point start) {
  Header h;
  h.set_format(std::string(kFormat));
  h.set_version(kVersion);
  h.set_address(std::string(address));
  h.set_start(LocalTime(start));
  h.set_mode(std::string(mode));
  h.set_listen(std::string(listen));
  return ToJsonLine(h);
}

namespace {

// Whole microseconds, the rest cut off: 1234567890 ns become 1234567 us and so 1.234567.
double Seconds(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<double>(us) / 1e6;
}

}  // namespace

std::string MessageLine(std::string_view packetJson, std::string_view error, std::string_view raw,
                        bool text, Direction dir, std::chrono::steady_clock::duration sinceStart,
                        std::chrono::system_clock::time_point when) {
  Line line;
  // A packet's JSON already has the time, so it is set here only when there is no packet;
  // otherwise the joined object would hold that key twice. `error` is not used when packetJson is
  // given.
  if (packetJson.empty()) {
    line.set_time(LocalTime(when));
    line.set_error(std::string(error));
  }
  line.set_t(Seconds(sinceStart));
  line.set_dir(dir == Direction::In ? "in" : "out");
  line.set_raw(std::string(raw));
  if (text) line.set_text(true);
  return JoinObjects(packetJson, ToJsonLine(line));
}

std::string GapLine(std::string_view cause, std::chrono::steady_clock::duration down,
                    std::string_view client, std::chrono::steady_clock::duration sinceStart,
                    std::chrono::system_clock::time_point when) {
  Line line;
  line.set_time(LocalTime(when));
  line.set_t(Seconds(sinceStart));
  line.set_event("gap");
  // Rounded to the millisecond: 2.345678 s becomes 2345.678, then 2346, then 2.346.
  line.set_down_s(std::round(Seconds(down) * 1000) / 1000);
  line.set_cause(std::string(cause));
  line.set_client(std::string(client));
  return ToJsonLine(line);
}

namespace {

std::unexpected<Error> Bad(size_t n, std::string what) {
  return std::unexpected(Error("line " + std::to_string(n), Error(std::move(what))));
}

// Fields that the format does not know are passed over, so that a user may
// annotate a recording ("note": "..."); those it knows are checked as ever.
std::expected<void, std::string> FromJson(const std::string& text, pb::Message& m) {
  // "decoded" is a Struct, any depth: bounded before libprotobuf's parser reads it.
  if (auto deep = proto::CheckJsonDepth(text); !deep) {
    std::string why = deep.error().message();  // "line 1 column C: ...", of this one line
    if (why.starts_with("line 1 ")) why.erase(0, 7);
    return std::unexpected("bad JSON: " + why);
  }
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = pb::util::JsonStringToMessage(text, &m, options);
  if (!status.ok()) return std::unexpected("bad JSON: " + std::string(status.message()));
  return {};
}

std::expected<void, std::string> CheckHeader(const Header& h) {
  if (h.format() != kFormat) {
    return std::unexpected("not a recording: format is \"" + h.format() + "\", not \"" +
                           std::string(kFormat) + "\"");
  }
  if (!h.has_version()) return std::unexpected("the header has no version");
  if (h.version() != kVersion) {
    return std::unexpected("version " + std::to_string(h.version()) + " is not supported (only " +
                           std::to_string(kVersion) + ")");
  }
  if (h.mode() != "client" && h.mode() != "proxy") {
    return std::unexpected("mode must be \"client\" or \"proxy\", not \"" + h.mode() + "\"");
  }
  if (h.start().empty()) return std::unexpected("the header has no start");
  if (h.address().empty()) return std::unexpected("the header has no address");
  return {};
}

std::expected<double, std::string> CheckT(const Line& l, double lastT) {
  if (!l.has_t()) return std::unexpected("missing field \"t\"");
  // NaN needs isfinite, since `NaN < 0` is false; protobuf's JSON takes the strings "NaN" and
  // "Infinity" for a double.
  if (!std::isfinite(l.t()) || l.t() < 0) return std::unexpected("t must be a number >= 0");
  // Equal times pass: after 1.5, another 1.5 is taken and 1.499 is refused.
  if (l.t() < lastT) return std::unexpected("t goes back in time");
  return l.t();
}

std::expected<Gap, std::string> CheckGap(const Line& l, double lastT) {
  if (l.event() != "gap")
    return std::unexpected("event must be \"gap\", not \"" + l.event() + "\"");
  auto t = CheckT(l, lastT);
  if (!t) return std::unexpected(t.error());
  if (l.time().empty()) return std::unexpected("missing field \"time\"");
  if (!l.has_down_s()) return std::unexpected("missing field \"down_s\"");
  if (!std::isfinite(l.down_s()) || l.down_s() < 0) {
    return std::unexpected("down_s must be a number >= 0");
  }
  // The line number is 0 until ParseRecording fills it in. cause and client are taken as they are,
  // even empty.
  return Gap{0, *t, l.down_s(), l.cause(), l.client()};
}

std::expected<Entry, std::string> CheckLine(const Line& l, double lastT) {
  if (auto t = CheckT(l, lastT); !t) return std::unexpected(t.error());
  if (!l.has_raw()) return std::unexpected("missing field \"raw\"");
  if (l.dir().empty()) return std::unexpected("missing field \"dir\"");
  if (l.time().empty()) return std::unexpected("missing field \"time\"");
  if (l.dir() != "in" && l.dir() != "out") {
    return std::unexpected("dir must be \"in\" or \"out\", not \"" + l.dir() + "\"");
  }
  Entry e;
  e.t = l.t();
  e.dir = l.dir() == "in" ? Direction::In : Direction::Out;
  e.text = l.text();
  e.raw = l.raw();
  WsPacket packet;
  // raw alone decides: the packet is decoded from it anew, and an error text on the line counts
  // only when that fails. Such an entry is kept, without a packet.
  if (proto::Decode(e.raw, packet)) {
    e.packet = std::move(packet);
  } else if (l.error().empty()) {
    return std::unexpected("raw is no packet, and no \"error\" says why");
  }
  return e;
}

}  // namespace

std::expected<Recording, Error> ParseRecording(std::istream& in) {
  Recording r;
  std::string text;
  size_t n = 0;
  double lastT = 0;
  while (std::getline(in, text)) {
    ++n;
    bool complete = !in.eof();  // getline stopped at a newline
    auto fail = [&](std::string what) -> std::expected<Recording, Error> {
      if (!complete && n > 1) {
        r.cutShort = "line " + std::to_string(n) + " was cut short and is left out: " + what;
        return std::move(r);
      }
      return Bad(n, std::move(what));
    };
    if (n == 1) {
      if (auto ok = FromJson(text, r.header); !ok) return Bad(n, ok.error());
      if (auto ok = CheckHeader(r.header); !ok) return Bad(n, ok.error());
      continue;
    }
    Line line;
    if (auto ok = FromJson(text, line); !ok) return fail(ok.error());
    if (!line.event().empty()) {
      auto gap = CheckGap(line, lastT);
      if (!gap) return fail(gap.error());
      gap->line = n;
      lastT = gap->t;
      r.gaps.push_back(std::move(*gap));
      continue;
    }
    auto entry = CheckLine(line, lastT);
    if (!entry) return fail(entry.error());
    entry->line = n;
    lastT = entry->t;
    r.entries.push_back(std::move(*entry));
  }
  if (n == 0) return Bad(1, "empty file: no header");
  return r;
}

std::expected<Recording, Error> ReadRecording(const std::string& path) {
  // Cleared first, since opening a stream need not set errno and an old value would give a false
  // cause.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return std::unexpected(Error(
        path, Error(fmt::format("cannot open: {}", err ? std::strerror(err) : "unknown cause"))));
  }
  auto r = ParseRecording(in);
  if (!r) return std::unexpected(Error(path, r.error()));
  return r;
}

}  // namespace kolvi::recording
