#pragma once
// Reading camprobe's output in tests: its lines, the main flow's lines apart from
// the notification printer's, and the lines every probing run begins with.

#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits stdout into the main flow's lines and the printer's, whose relative
// order is not fixed.
inline void SplitOutput(const std::string& out, std::vector<std::string>& main,
                        std::vector<std::string>& printer) {
  for (const std::string& line : Lines(out)) {
    (line.starts_with("  [STREAM_TYPE]") ? printer : main).push_back(line);
  }
}

// The main flow's lines up to the start of the probe.
inline std::vector<std::string> ProbeHeader(const std::string& host) {
  return {"Connecting to " + host,
          "",
          "=== Opening wide camera with rtsp_encode_type=1 ===",
          "",
          "=== Opening wide camera with rtsp_encode_type=2 ===",
          "Probing HTTP MJPEG: http://" + host + ":8092/secondstream"};
}

}  // namespace testing_support
