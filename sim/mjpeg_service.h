#pragma once
// The simulated MJPEG server: HTTP on port 8092, the stream at /secondstream and a
// still image at /snapshot.jpg.

#include <string>

#include "kolvi/common/asio.h"
#include "scenario.h"

namespace sim {

inline constexpr unsigned short kMjpegPort = 8092;
inline constexpr const char* kStreamPath = "/secondstream";
inline constexpr const char* kSnapshotPath = "/snapshot.jpg";

// The JPEG images the server sends.
struct Images {
  int width = 320, height = 240;  // of the stream's frames, made as they are sent
  std::string snapshot;           // the still image
};

kolvi::net::awaitable<void> ServeMjpeg(kolvi::net::ip::tcp::acceptor& acceptor,
                                       const Scenario& scenario, const Images& images);

}  // namespace sim
