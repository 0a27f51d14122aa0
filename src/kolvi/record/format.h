#pragma once
// The recording format (docs/recording.md): JSON Lines, a header line and then
// one line for each WebSocket message. Making the lines, and reading a whole
// recording back with every line checked.

#include <chrono>
#include <cstddef>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvi/common/error.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/record/recording.pb.h"

namespace kolvi::recording {

inline constexpr std::string_view kFormat = "kolvi-recording";
inline constexpr uint32_t kVersion = 1;

enum class Direction { In, Out };  // In: from the telescope

// The header line, without its newline.
std::string HeaderLine(std::string_view address, std::string_view mode, std::string_view listen,
                       std::chrono::system_clock::time_point start);

// The line of one message, without its newline: `packetJson` (the packet's object
// as `kolvi watch --json` prints it, time included) and the recording's fields;
// for a message that is no packet (`packetJson` empty), the time, the
// recording's fields and the error.
std::string MessageLine(std::string_view packetJson, std::string_view error, std::string_view raw,
                        bool text, Direction dir, std::chrono::steady_clock::duration sinceStart,
                        std::chrono::system_clock::time_point when);

// The line of a gap, without its newline: the link to the telescope was down for
// `down` since the line before, lost for `cause`; `client` in proxy mode.
std::string GapLine(std::string_view cause, std::chrono::steady_clock::duration down,
                    std::string_view client, std::chrono::steady_clock::duration sinceStart,
                    std::chrono::system_clock::time_point when);

// Local time in ISO 8601 with milliseconds and the offset ("2026-12-20T05:33:00.123+01:00").
std::string LocalTime(std::chrono::system_clock::time_point when);

// One message of a recording, as read back.
struct Entry {
  size_t line = 0;  // its line number, from 1
  double t = 0;     // seconds from the start
  Direction dir = Direction::In;
  bool text = false;
  std::string raw;
  std::optional<WsPacket> packet;  // when raw is a packet
};

// A gap in a recording, as read back.
struct Gap {
  size_t line = 0;
  double t = 0;            // when the link came back, in seconds from the start
  double downSeconds = 0;  // how long it was down before
  std::string cause;
  std::string client;  // proxy mode
};

struct Recording {
  Header header;
  std::vector<Entry> entries;
  std::vector<Gap> gaps;  // in the order of the file, among the entries by their t
  // A last line without its newline that does not parse: a write that was cut
  // short. It is left out, and this says so.
  std::optional<std::string> cutShort;
};

// Reads and checks a whole recording; a failure names the line ("line 3: ...").
std::expected<Recording, Error> ParseRecording(std::istream& in);
std::expected<Recording, Error> ReadRecording(const std::string& path);

}  // namespace kolvi::recording
