#include "mjpeg_service.h"

#include <fmt/core.h>

#include <chrono>

#include "common/logger.h"
#include "endpoint_text.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;

namespace {

auto Await(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

constexpr std::chrono::milliseconds kFrameInterval{100};

net::awaitable<void> StreamFrames(beast::tcp_stream& stream, const std::vector<std::string>& frames) {
  beast::error_code ec;
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type,
           fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary));
  head.set(http::field::cache_control, "no-cache");
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  co_await http::async_write_header(stream, serializer, Await(ec));
  net::steady_timer timer(stream.get_executor());
  for (size_t i = 0; !ec; ++i) {
    std::string part = MjpegPart(frames[i % frames.size()]);
    stream.expires_after(std::chrono::seconds(10));
    co_await net::async_write(stream, net::buffer(part), Await(ec));
    if (ec) break;
    timer.expires_after(kFrameInterval);
    co_await timer.async_wait(Await(ec));
  }
}

net::awaitable<void> Session(tcp::socket socket, const Scenario& scenario,
                             const std::vector<std::string>& frames) {
  beast::error_code ec;
  std::string peer = EndpointText(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_read(stream, buffer, request, Await(ec));
  if (ec) co_return;
  log::Printf("sim: http {} {} from {}", std::string_view(request.method_string()),
              std::string_view(request.target()), peer);

  if (request.target() == "/secondstream" && scenario.http == HttpMode::Stream) {
    co_await StreamFrames(stream, frames);
  } else {
    bool known = request.target() == "/secondstream";
    http::response<http::string_body> response{
        known ? static_cast<http::status>(scenario.status) : http::status::not_found, 11};
    if (known && !scenario.contentType.empty()) {
      response.set(http::field::content_type, std::string(scenario.contentType));
    }
    response.body() = known ? std::string(scenario.body) : "404 page not found\n";
    response.keep_alive(false);
    response.prepare_payload();
    stream.expires_after(std::chrono::seconds(10));
    co_await http::async_write(stream, response, Await(ec));
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

std::string MjpegPart(const std::string& jpeg) {
  return fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", kBoundary,
                     jpeg.size()) +
         jpeg + "\r\n";
}

net::awaitable<void> ServeMjpeg(tcp::acceptor& acceptor, const Scenario& scenario,
                                const std::vector<std::string>& frames) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Session(std::move(socket), scenario, frames),
                  net::detached);
  }
}

}  // namespace sim
