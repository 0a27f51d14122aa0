#include "kolvi/mjpeg/reader.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "kolvi/common/asio.h"
#include "kolvi/mjpeg/http_url.h"
#include "kolvi/transport/address.h"

namespace kolvi::mjpeg {

namespace {

using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The most of the body that one read takes.
constexpr size_t kChunk = size_t{64} * 1024;

double Seconds(std::chrono::milliseconds t) { return static_cast<double>(t.count()) / 1000; }

}  // namespace

struct Reader::Impl {
  explicit Impl(ReaderOptions o) : options(o), buffer(o.maxHeaderSize + kChunk) {}

  // Runs the handlers of the operations started until `done` says they ended.
  template <typename Done>
  void RunUntil(Done done) {
    // run_one leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing until restart. The handlers write to their caller's locals by reference, so a method
    // must not return before `done` holds.
    ioc.restart();
    while (!done() && ioc.run_one() > 0) {
    }
  }

  std::unexpected<Error> Fail(Error cause) const {
    return std::unexpected(Error("GET " + url, std::move(cause)));
  }
  std::unexpected<Error> Fail(std::string_view stage, beast::error_code ec) {
    // A cancelled operation ends with an abort code; the flag is tested first so that the caller
    // sees "cancelled" and kind Closed instead.
    if (cancelled.load()) return Fail(Error("cancelled", ErrorKind::Closed));
    ErrorKind kind = ec == beast::error::timeout ? ErrorKind::Timeout : ErrorKind::None;
    return Fail(Error::Wrap(std::string(stage), ec, kind));
  }

  std::expected<void, Error> Open(std::string_view text);
  std::expected<void, Error> Connect(const HttpUrl& target, Clock::time_point deadline);
  std::expected<std::string, Error> NextFrame();
  std::expected<std::string, Error> Checked(Part part);
  std::unexpected<Error> Ended();

  ReaderOptions options;
  net::io_context ioc{1};
  tcp::resolver resolver{ioc};
  net::steady_timer resolveTimer{ioc};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::optional<MultipartParser> multipart;
  std::atomic<bool> cancelled{false};
  std::string url;
  std::string chunk = std::string(kChunk, '\0');
  uint64_t partCount = 0;
  beast::error_code readError;  // reported once the bytes of its read are used
};

std::expected<void, Error> Reader::Impl::Connect(const HttpUrl& target,
                                                 Clock::time_point deadline) {
  // The resolver has no deadline of its own: a timer cancels it.
  bool resolved = false, timerDone = false, timedOut = false;
  beast::error_code ec;
  tcp::resolver::results_type endpoints;
  resolveTimer.expires_at(deadline);
  resolveTimer.async_wait([&](beast::error_code e) {
    timerDone = true;
    if (!e) {
      timedOut = true;
      resolver.cancel();
    }
  });
  resolver.async_resolve(transport::ResolverHost(target.host), std::to_string(target.port),
                         tcp::resolver::numeric_service,
                         [&](beast::error_code e, tcp::resolver::results_type r) {
                           resolved = true;
                           ec = e;
                           endpoints = std::move(r);
                           resolveTimer.cancel();
                         });
  RunUntil([&] { return resolved && timerDone; });
  if (timedOut) ec = beast::error::timeout;
  if (ec) return Fail("resolve", ec);

  bool done = false;
  auto dialDeadline = deadline;
  if (options.dialTimeout.count() > 0)
    dialDeadline = std::min(deadline, Clock::now() + options.dialTimeout);
  stream.expires_at(dialDeadline);
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  RunUntil([&] { return done; });
  if (ec) return Fail("connect", ec);
  return {};
}

std::expected<void, Error> Reader::Impl::Open(std::string_view text) {
  url = std::string(text);
  auto target = ParseHttpUrl(text);
  if (!target) return Fail(target.error());
  if (cancelled.load()) return Fail(Error("cancelled", ErrorKind::Closed));
  auto deadline = Clock::now() + options.connectTimeout;
  if (auto connected = Connect(*target, deadline); !connected) return connected;

  beast::error_code ec;
  bool done = false;
  http::request<http::empty_body> request{http::verb::get, target->target, 11};
  request.set(http::field::host, target->hostHeader);
  stream.expires_at(deadline);
  http::async_write(stream, request, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  RunUntil([&] { return done; });
  if (ec) return Fail("write request", ec);

  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(options.maxHeaderSize));
  // Beast's default limit for a response body is 8 MB, which frames of 100 kB would pass after
  // about 80.
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // a stream has no end
  done = false;
  stream.expires_at(deadline);
  // Body bytes that arrive with the header stay in buffer, so NextFrame has to go on reading
  // through the same buffer and parser.
  http::async_read_header(stream, buffer, *parser, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  RunUntil([&] { return done; });
  if (ec) return Fail("read response header", ec);

  const auto& response = parser->get();
  if (response.result_int() != 200) {
    // The reason is the status's own, not the peer's text.
    return Fail(Error(fmt::format("HTTP {} {}", response.result_int(),
                                  std::string_view(http::obsolete_reason(response.result())))));
  }
  auto boundary = BoundaryOf(std::string_view(response[http::field::content_type]));
  if (!boundary) return Fail(boundary.error());
  // Set last: NextFrame takes an empty multipart to mean that nothing is open, as after a first
  // Open that failed.
  multipart.emplace(
      *boundary, PartLimits{.maxBody = options.maxFrameSize, .maxHeader = options.maxHeaderSize});
  return {};
}

std::expected<std::string, Error> Reader::Impl::Checked(Part part) {
  ++partCount;
  std::string_view jpeg(part.body);
  // Line ends between the JPEG and the next boundary are no part of the image.
  while (!IsCompleteJpeg(jpeg) && (jpeg.ends_with('\n') || jpeg.ends_with('\r'))) {
    // A body of 1002 bytes that ends in FF D9 0D 0A takes two rounds and leaves 1000.
    jpeg.remove_suffix(1);
  }
  if (!IsCompleteJpeg(jpeg)) {
    std::string_view why =
        !jpeg.starts_with("\xFF\xD8") ? "does not start with FF D8" : "does not end with FF D9";
    return Fail(Error(fmt::format("part {} ({} bytes) is not a complete JPEG: it {}", partCount,
                                  part.body.size(), why)));
  }
  part.body.resize(jpeg.size());
  return std::move(part.body);
}

std::unexpected<Error> Reader::Impl::Ended() {
  std::string where;
  if (size_t held = multipart->unfinished(); held > 0) {
    where = fmt::format(" in the middle of a part ({} bytes of it)", held);
  }
  if (readError == beast::error::timeout) {
    return Fail(Error(fmt::format("no complete frame within {:g} s", Seconds(options.frameTimeout)),
                      ErrorKind::Timeout));
  }
  // These three codes mean that the peer stopped sending, which is reported below as the end of
  // the stream; other codes are read failures.
  if (readError && readError != net::error::eof && readError != http::error::partial_message &&
      readError != http::error::end_of_stream) {
    return Fail(Error("read" + where, Error(readError.message(), readError)));
  }
  return Fail(Error("the stream ended" + where, ErrorKind::Closed));
}

std::expected<std::string, Error> Reader::Impl::NextFrame() {
  if (!multipart) return std::unexpected(Error("MJPEG reader: not open", ErrorKind::NotConnected));
  // Taken once, before the loop, so a peer that sends a few bytes at a time cannot push it back.
  auto deadline = Clock::now() + options.frameTimeout;
  while (true) {
    if (cancelled.load()) return Fail(Error("cancelled", ErrorKind::Closed));
    if (auto part = multipart->Next()) return Checked(std::move(*part));
    if (multipart->closed())
      return Fail(Error("the stream ended (closing boundary)", ErrorKind::Closed));
    // Looked at after Next, so parts completed by the last bytes are returned first. readError is
    // kept, so after a timeout or a broken connection later calls end here too.
    if (readError || parser->is_done()) return Ended();

    auto& body = parser->get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    body.more = true;
    beast::error_code ec;
    bool done = false;
    stream.expires_at(deadline);
    http::async_read_some(stream, buffer, *parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    RunUntil([&] { return done; });
    // need_buffer says that chunk is full, not that the read failed; the next round offers it
    // again.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers body.size to the room left: 65536 - 5536 gives n = 60000 bytes to feed.
    if (size_t n = chunk.size() - body.size; n > 0) {
      if (auto fed = multipart->Feed(std::string_view(chunk.data(), n)); !fed) {
        return Fail(Error(fmt::format("part {}", partCount + 1), fed.error()));
      }
    }
    if (ec && cancelled.load()) return Fail(Error("cancelled", ErrorKind::Closed));
    readError = ec;
  }
}

Reader::Reader(ReaderOptions options) : impl_(std::make_unique<Impl>(options)) {}

Reader::~Reader() = default;

std::expected<void, Error> Reader::Open(std::string_view url) { return impl_->Open(url); }

std::expected<std::string, Error> Reader::NextFrame() { return impl_->NextFrame(); }

void Reader::Cancel() {
  // Set before the post, so that a wait ended by the handler below finds it true when it builds
  // its error.
  impl_->cancelled.store(true);
  // Run on the reader's own thread, inside its wait, or at the start of the next.
  net::post(impl_->ioc, [impl = impl_.get()] {
    impl->resolver.cancel();
    impl->resolveTimer.cancel();
    impl->stream.cancel();
  });
}

uint64_t Reader::parts() const { return impl_->partCount; }

}  // namespace kolvi::mjpeg
