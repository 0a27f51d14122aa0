#pragma once
// The simulated MJPEG server: HTTP on port 8092, the stream at /secondstream.

#include <string>
#include <vector>

#include "common/asio.h"
#include "scenario.h"

namespace sim {

inline constexpr unsigned short kMjpegPort = 8092;

kolvi::net::awaitable<void> ServeMjpeg(kolvi::net::ip::tcp::acceptor& acceptor,
                                       const Scenario& scenario,
                                       const std::vector<std::string>& frames);

// The multipart part that carries one frame: boundary line, part headers, JPEG, CRLF.
std::string MjpegPart(const std::string& jpeg);

inline constexpr const char* kBoundary = "frame";

}  // namespace sim
