/*
 * Accepts connections in a loop and gives each its own detached session, which reads a single
 * request, answers it by its path and ends. The scenario shapes only the answer on the stream
 * path; the snapshot and the 404 are the same in all of them. Sessions hold the scenario and the
 * images by reference, so both must outlive the io_context's work.
 */
#include "mjpeg_service.h"

#include <chrono>

#include "endpoint_text.h"
#include "http_responses.h"
#include "kolvi/common/logger.h"
#include "tcp_reset.h"
#include "wait_for_close.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;

namespace {

// The answer at /secondstream, as the scenario has it.
net::awaitable<void> AnswerStream(beast::tcp_stream& stream, const Scenario& scenario,
                                  const Images& images) {
  switch (scenario.http) {
    case HttpMode::Stream: co_return co_await StreamFrames(stream, images.width, images.height);
    case HttpMode::Fixed:
      co_return co_await WriteFixed(
          stream, {.status = scenario.status,
                   .contentType = scenario.contentType,
                   .location = scenario.location,
                   .body = scenario.body == Body::Snapshot ? std::string_view(images.snapshot)
                                                           : scenario.text});
    case HttpMode::StallBeforeHeader: co_return co_await WaitForClientToLeave(stream);
    case HttpMode::StallInBody: co_return co_await StallInBody(stream);
    // Closes the socket, which is why the session checks that it is still open before shutting it
    // down.
    case HttpMode::Reset: ResetConnection(stream.socket()); co_return;
    case HttpMode::Off:  // nothing listens, so no request comes
      co_return;
  }
}

net::awaitable<void> Session(tcp::socket socket, const Scenario& scenario, const Images& images) {
  beast::error_code ec;
  // Taken now, because the socket is moved into the stream on the next line.
  std::string peer = EndpointText(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  // A client that has not sent a whole request header within ten seconds fails the read, and the
  // session ends without an answer.
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_read(stream, buffer, request, Await(ec));
  if (ec) co_return;
  log::Printf("sim: http {} {} from {}", std::string_view(request.method_string()),
              std::string_view(request.target()), peer);

  // The target is compared whole, query string included, so "/secondstream?x=1" gets the 404.
  if (request.target() == kStreamPath) {
    co_await AnswerStream(stream, scenario, images);
  } else if (request.target() == kSnapshotPath) {
    co_await WriteFixed(
        stream,
        {.status = 200, .contentType = "image/jpeg", .location = {}, .body = images.snapshot});
  } else {
    co_await WriteFixed(stream, {.status = 404,
                                 .contentType = "text/plain; charset=utf-8",
                                 .location = {},
                                 .body = "404 page not found\n"});
  }
  // Closes the sending side only, so the client reads what was sent and then the end of the
  // stream.
  if (stream.socket().is_open()) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

net::awaitable<void> ServeMjpeg(tcp::acceptor& acceptor, const Scenario& scenario,
                                const Images& images) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    // A failed accept ends the service for good; sessions already running go on.
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Session(std::move(socket), scenario, images),
                  net::detached);
  }
}

}  // namespace sim
