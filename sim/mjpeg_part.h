#pragma once
// The framing of the MJPEG stream's parts, apart from the server so that tests
// can build the bytes a client should see.

#include <string>

namespace sim {

inline constexpr const char* kBoundary = "frame";

// The multipart part that carries one frame: boundary line, part headers, JPEG, CRLF.
std::string MjpegPart(const std::string& jpeg);

}  // namespace sim
