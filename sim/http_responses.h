#pragma once
// The ways the MJPEG server answers a request, one function each.

#include <string>
#include <string_view>

#include "kolvi/common/asio.h"
#include "mjpeg_part.h"

namespace sim {

// The stream's header, then one part every 100 ms until the client leaves: the
// test pattern's frames 0, 1, 2 and on, each made as it is sent.
kolvi::net::awaitable<void> StreamFrames(kolvi::beast::tcp_stream& stream, int width, int height);

// The stream's header and then no body byte until the client leaves.
kolvi::net::awaitable<void> StallInBody(kolvi::beast::tcp_stream& stream);

struct FixedResponse {
  unsigned status;
  std::string_view contentType;  // empty: no Content-Type header
  std::string_view location;     // empty: no Location header
  std::string_view body;
};

// One whole response with a Content-Length, then the end of the connection.
kolvi::net::awaitable<void> WriteFixed(kolvi::beast::tcp_stream& stream,
                                       const FixedResponse& fixed);

}  // namespace sim
