#include "mjpeg_probe.h"

#include <fmt/core.h>

#include <limits>

#include "kolvi/common/asio.h"
#include "kolvi/common/error.h"
#include "kolvi/transport/address.h"

namespace camprobe {

namespace {

using namespace kolvi;
using tcp = net::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

net::awaitable<void> Probe(std::string urlHost, std::string url, const std::string& outputPath,
                           const Sink& print) {
  auto executor = co_await net::this_coro::executor;
  beast::error_code ec;
  auto httpError = [&](const char* stage) {
    Error err(fmt::format("Get \"{}\"", url), Error::Wrap(stage, ec));
    print(fmt::format("  HTTP error: {}\n", err.message()));
  };

  std::string name = transport::ResolverHost(urlHost);
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(name, std::to_string(kMjpegPort),
                                                   tcp::resolver::numeric_service, Await(ec));
  if (ec) co_return httpError("resolve");

  beast::tcp_stream stream(executor);
  stream.expires_after(kHttpTimeout);
  co_await stream.async_connect(endpoints, Await(ec));
  if (ec) co_return httpError("connect");

  // Only what HTTP/1.1 requires: no headers of the probe's own.
  http::request<http::empty_body> request{http::verb::get, kMjpegPath, 11};
  request.set(http::field::host, fmt::format("{}:{}", urlHost, kMjpegPort));
  stream.expires_after(kHttpTimeout);
  co_await http::async_write(stream, request, Await(ec));
  if (ec) co_return httpError("write request");

  // The body bytes that arrive with the header land in this buffer and make up the
  // first read. An empty buffer reads 512 bytes at a time, which would cut that
  // read to 512 bytes less the header; with room made for the largest header and a
  // whole read, the first read can deliver the full 8192 bytes.
  beast::flat_buffer buffer;
  buffer.prepare(kHeaderLimit + kReadBufferSize);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(kHeaderLimit);
  stream.expires_after(kHttpTimeout);
  co_await http::async_read_header(stream, buffer, parser, Await(ec));
  if (ec) co_return httpError("read response header");

  const auto& response = parser.get();
  print(fmt::format("  HTTP {} Content-Type: {}\n", response.result_int(),
                    std::string_view(response[http::field::content_type])));

  // One read of the body. Parsing steps that deliver no body bytes (a chunk
  // header, say) are not reads of their own, so they are passed over.
  std::string body(kReadBufferSize, '\0');
  auto& slot = parser.get().body();
  slot.data = body.data();
  slot.size = body.size();
  slot.more = true;
  stream.expires_after(kHttpTimeout);
  size_t n = 0;
  while (!parser.is_done()) {
    co_await http::async_read_some(stream, buffer, parser, Await(ec));
    if (ec == http::error::need_buffer) ec = {};
    n = body.size() - slot.size;
    if (ec || n > 0) break;
  }
  beast::error_code ignored;
  stream.socket().close(ignored);

  // Bytes already received are examined even when the body ended or failed with
  // them; only a read that delivered nothing is an error.
  if (n == 0) {
    std::string reason = ec ? ec.message() : std::string("EOF");
    print(fmt::format("  Read error after {} bytes: {}\n", n, reason));
    co_return;
  }
  body.resize(n);
  ExamineFirstRead(body, outputPath, print);
}

}  // namespace

void ProbeMjpeg(const std::string& urlHost, const std::string& outputPath, const Sink& print) {
  std::string url = fmt::format("http://{}:{}{}", urlHost, kMjpegPort, kMjpegPath);
  print(fmt::format("Probing HTTP MJPEG: {}\n", url));
  net::io_context ioc{1};
  net::co_spawn(ioc, Probe(urlHost, url, outputPath, print), net::detached);
  ioc.run();
}

}  // namespace camprobe
