/*
 * Frames one JPEG for the stream; Content-Length counts the image bytes without the closing CRLF.
 */
#include "mjpeg_part.h"

#include <fmt/core.h>

namespace sim {

std::string MjpegPart(const std::string& jpeg) {
  return fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", kBoundary,
                     jpeg.size()) +
         jpeg + "\r\n";
}

}  // namespace sim
