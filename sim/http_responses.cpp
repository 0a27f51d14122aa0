/*
 * Each function sends one kind of answer on a stream it does not own, giving each write a fresh
 * ten-second limit. StreamFrames and StallInBody send the same header and part ways after it,
 * while WriteFixed sends a whole response at once. A failed write just ends the function, and the
 * caller is not told.
 */
#include "http_responses.h"

#include <fmt/core.h>

#include <chrono>

#include "test_pattern.h"
#include "wait_for_close.h"

namespace sim {

using namespace kolvi;

namespace {

constexpr std::chrono::milliseconds kFrameInterval{100};
constexpr std::chrono::seconds kWriteTimeout{10};

net::awaitable<beast::error_code> WriteStreamHeader(beast::tcp_stream& stream) {
  beast::error_code ec;
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type,
           fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary));
  head.set(http::field::cache_control, "no-cache");
  head.keep_alive(false);
  // Only the header goes out through this serializer. It has no Content-Length, so the body stays
  // open for as many parts as follow.
  http::response_serializer<http::empty_body> serializer(head);
  stream.expires_after(kWriteTimeout);
  co_await http::async_write_header(stream, serializer, Await(ec));
  co_return ec;
}

}  // namespace

net::awaitable<void> StreamFrames(beast::tcp_stream& stream, int width, int height) {
  beast::error_code ec = co_await WriteStreamHeader(stream);
  net::steady_timer timer(stream.get_executor());
  for (uint64_t i = 0; !ec; ++i) {
    std::string part = MjpegPart(MakeFrame(width, height, i));
    stream.expires_after(kWriteTimeout);
    co_await net::async_write(stream, net::buffer(part), Await(ec));
    if (ec) break;
    // The wait starts after the write, so a write of 30 ms puts the frames at least 130 ms apart.
    timer.expires_after(kFrameInterval);
    co_await timer.async_wait(Await(ec));
  }
}

net::awaitable<void> StallInBody(beast::tcp_stream& stream) {
  beast::error_code ec = co_await WriteStreamHeader(stream);
  if (!ec) co_await WaitForClientToLeave(stream);
}

net::awaitable<void> WriteFixed(beast::tcp_stream& stream, const FixedResponse& fixed) {
  beast::error_code ec;
  http::response<http::string_body> response{static_cast<http::status>(fixed.status), 11};
  if (!fixed.contentType.empty())
    response.set(http::field::content_type, std::string(fixed.contentType));
  if (!fixed.location.empty()) response.set(http::field::location, std::string(fixed.location));
  response.body() = std::string(fixed.body);
  response.keep_alive(false);
  // Needs the final body, from which it sets Content-Length.
  response.prepare_payload();
  stream.expires_after(kWriteTimeout);
  co_await http::async_write(stream, response, Await(ec));
}

}  // namespace sim
