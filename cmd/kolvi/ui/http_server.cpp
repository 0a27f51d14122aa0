/*
 * Serves the page over HTTP with one coroutine for each connection. acceptLoop takes a slot and
 * spawns session, which reads requests in turn, asks CheckAccess first, and builds a Response from
 * the API, a built-in file or a refusal. A WebSocket upgrade or the camera stream takes the
 * connection over and ends the session's loop; other answers go through Harden and, with
 * keep-alive, lead to the next read. Listen must succeed before Start, because the accept loop
 * returns at once when the acceptor is not open.
 */
#include "http_server.h"

#include <fmt/core.h>

#include <chrono>

#include "assets.h"
#include "output.h"
#include "packet_output.h"

namespace kolvi_cli::ui {

using namespace kolvi;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxHeader = 16 * 1024;
constexpr auto kIdle = std::chrono::seconds(60);
constexpr const char* kBoundary = "kolviframe";

// On every answer: the page is no one else's to frame or to load scripts into,
// and the token in its first URL goes nowhere with a link.
template <class Message>
void Harden(Message& m) {
  m.set(http::field::cache_control, "no-store");
  m.set("X-Content-Type-Options", "nosniff");
  m.set("X-Frame-Options", "DENY");
  m.set("Referrer-Policy", "no-referrer");
  // Scripts and styles fall under default-src 'self', so the browser ignores inline ones and the
  // pages have to load them as files. Images may also come from blob: URLs.
  m.set("Content-Security-Policy",
        "default-src 'self'; img-src 'self' blob:; connect-src 'self'; object-src 'none'; "
        "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

// A refusal as a browser's user reads it: what went wrong and what to open. Says
// nothing of the request (no Host or path is echoed).
std::string RefusalPage(const AccessVerdict& verdict, const AccessPolicy& policy) {
  std::string where = policy.hosts.empty() ? std::string() : "http://" + policy.hosts.front() + "/";
  // Any refusal other than 401 is worded as a wrong address; what to do next depends on whether
  // the policy has a token.
  std::string what =
      verdict.status == 401
          ? "This page needs the token that <code>kolvi ui</code> printed when it started."
          : "This server answers only to the addresses it was started for.";
  std::string todo =
      policy.token.empty()
          ? fmt::format("Open <code>{}</code>, the address <code>kolvi ui</code> printed.", where)
          : fmt::format(
                "Open the address <code>kolvi ui</code> printed when it started, with its token "
                "(<code>{}?token=...</code>); the page keeps the token from then on.",
                where);
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>kolvi ui: {}</title></head>\n<body><h1>kolvi ui: not let in</h1>\n<p>{}</p>\n"
      "<p>{}</p>\n</body></html>\n",
      verdict.status == 401 ? "token needed" : "wrong address", what, todo);
}

}  // namespace

std::expected<void, std::string> HttpServer::Listen(const net::ip::address& address,
                                                    unsigned short port) {
  // Qualified, because the member of the same name hides the free function.
  return kolvi::Listen(acceptor_, address, port);
}

void HttpServer::Start() { net::co_spawn(c_.io, acceptLoop(), net::detached); }

// Closing the acceptor ends the pending accept with operation_aborted, which makes acceptLoop
// return. Plain HTTP sessions are not closed here.
void HttpServer::Stop() {
  beast::error_code ec;
  acceptor_.close(ec);
  c_.hub.CloseAll();
}

net::awaitable<void> HttpServer::acceptLoop() {
  net::steady_timer pause(c_.io);
  while (acceptor_.is_open()) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(Await(ec));
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      if (AcceptMustPause(ec)) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(Await(ec));
      }
      continue;
    }
    auto slot = slots_.Take();
    if (!slot) {
      if (!full_) {
        Err(fmt::format("kolvi ui: {} connections open; refusing more until some close\n",
                        slots_.max()));
      }
      full_ = true;
      TurnAway(socket);
      continue;
    }
    // The refusal message may be printed again only after use falls below half, 128 of 256, so a
    // count hovering at the limit does not repeat it.
    if (slots_.used() < slots_.max() / 2) full_ = false;
    net::co_spawn(c_.io, session(std::move(socket), std::move(slot)), net::detached);
  }
}

// slot is never read: holding it in the coroutine frame keeps the connection counted until the
// session ends.
net::awaitable<void> HttpServer::session(tcp::socket socket,
                                         [[maybe_unused]] std::shared_ptr<void> slot) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // turn needs.
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    // A Beast parser handles one message, so each request gets a new one with its limits set
    // again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    stream.expires_after(kIdle);
    co_await http::async_read(stream, buffer, parser, Await(ec));
    // The rest of the oversized request is still unread, so the next one could not be found; the
    // connection is closed after the answer.
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      http::response<http::string_body> res{http::status::payload_too_large, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"error\":\"the request is larger than 64 KiB\"}";
      res.keep_alive(false);
      Harden(res);
      res.prepare_payload();
      co_await http::async_write(stream, res, Await(ec));
      break;
    }
    if (ec) break;
    http::request<http::string_body> req = parser.release();

    auto sv = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
    // The facts are views into req, so req must stay unmoved while they are used; an absent header
    // reads as empty.
    RequestFacts facts{.method = sv(req.method_string()),
                       .target = sv(req.target()),
                       .host = sv(req[http::field::host]),
                       .origin = sv(req[http::field::origin]),
                       .cookie = sv(req[http::field::cookie]),
                       .upgrade = websocket::is_upgrade(req)};
    AccessVerdict verdict = CheckAccess(policy_, facts);
    std::string path(TargetPath(facts.target));
    Response out;
    if (verdict.status != 200) {
      out = JsonError(verdict.status, verdict.reason);
      // A browser opening the page gets a page that says what to do; the API keeps JSON.
      std::string_view accept = sv(req[http::field::accept]);
      if (!facts.upgrade && !path.starts_with("/api/") &&
          accept.find("text/html") != std::string_view::npos) {
        out.contentType = "text/html; charset=utf-8";
        out.body = RefusalPage(verdict, policy_);
      }
    } else if (facts.upgrade) {
      if (path != "/ws") {
        out = JsonError(404, "the push socket is /ws");
      } else {
        // The WebSocket layer has its own timeouts, so the stream's is turned off before the
        // stream is moved into it.
        stream.expires_never();
        PushHub::WsStream ws(std::move(stream));
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "kolvi-ui"); }));
        co_await ws.async_accept(req, Await(ec));
        // stream has been moved from, so the session returns here and does not reach the shutdown
        // below the loop.
        if (ec) co_return;
        std::string hello = fmt::format(
            "{{\"type\":\"hello\",\"link\":{},\"camera\":{},\"record\":{},\"commands\":{}}}",
            c_.model.LinkJson(), c_.relay.StatusJson(), c_.recorder.StatusJson(),
            c_.model.CommandsJson());
        co_await c_.hub.Serve(std::move(ws), std::move(hello));
        co_return;
      }
    } else if (path == "/api/stream" && req.method() == http::verb::get) {
      std::string cookie =
          verdict.tokenInQuery ? TokenCookie(policy_.token, policy_.port) : std::string();
      // this-> is needed because the local variable stream hides the method. The method closes the
      // socket itself, hence the return after it.
      co_await this->stream(stream, verdict.tokenInQuery, cookie);
      co_return;
    } else if (path.starts_with("/api/")) {
      out = co_await api_.Handle(req);
    } else if (const Asset* asset = FindAsset(path);
               asset && (req.method() == http::verb::get || req.method() == http::verb::head)) {
      out.contentType = std::string(asset->contentType);
      out.body = std::string(asset->body);
    } else {
      out = JsonError(404, "not found");
    }

    bool keepAlive = req.keep_alive() && verdict.status == 200;
    if (!out.filePath.empty()) {
      http::response<http::file_body> res{http::status::ok, req.version()};
      http::file_body::value_type file;
      // The length is taken at opening, so lines added to a running recording during the send are
      // left out.
      file.open(out.filePath.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        res.body() = std::move(file);
        res.set(http::field::content_type, out.contentType);
        for (const auto& [k, v] : out.headers) res.set(k, v);
        if (verdict.tokenInQuery)
          res.set(http::field::set_cookie, TokenCookie(policy_.token, policy_.port));
        Harden(res);
        res.keep_alive(keepAlive);
        res.prepare_payload();
        co_await http::async_write(stream, res, Await(ec));
        if (ec || !keepAlive) break;
        continue;
      }
      out = JsonError(500, "the recording cannot be read: " + ec.message());
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    res.set(http::field::content_type, out.contentType);
    for (const auto& [k, v] : out.headers) res.set(k, v);
    if (verdict.tokenInQuery)
      res.set(http::field::set_cookie, TokenCookie(policy_.token, policy_.port));
    Harden(res);
    res.keep_alive(keepAlive);
    if (req.method() != http::verb::head) res.body() = std::move(out.body);
    res.prepare_payload();
    co_await http::async_write(stream, res, Await(ec));
    if (ec || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Sends frames as parts of one endless response, while a second coroutine reads only to notice the
// viewer leaving. The two meet in gone and in the viewer's wake timer.
net::awaitable<void> HttpServer::stream(beast::tcp_stream& stream, bool keepCookie,
                                        const std::string& cookie) {
  stream.expires_never();
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type,
          fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary));
  if (keepCookie) res.set(http::field::set_cookie, cookie);
  Harden(res);
  // The response has no length, so its end is the end of the connection.
  res.keep_alive(false);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  co_await http::async_write_header(stream, sr, Await(ec));
  if (ec) co_return;

  auto viewer = c_.relay.AddViewer();
  auto gone = std::make_shared<bool>(false);
  // The viewer sends nothing more; a read that ends is its going.
  net::co_spawn(
      c_.io,
      [&stream, viewer, gone]() -> net::awaitable<void> {
        char byte[256];
        beast::error_code readEc;
        while (!readEc) co_await stream.socket().async_read_some(net::buffer(byte), Await(readEc));
        *gone = true;
        viewer->wake.cancel();
      },
      net::detached);
  uint64_t seen = 0;
  while (!*gone) {
    // Takes the newest frame, not the next: if 8, 9 and 10 came while 7 was being written, 10 is
    // sent and 8 and 9 are skipped.
    Frame frame = c_.relay.Latest();
    if (frame.seq <= seen || !frame.jpeg) {
      // No deadline: the wait ends when a new frame or the reader cancels it.
      viewer->wake.expires_at(net::steady_timer::time_point::max());
      co_await viewer->wake.async_wait(Await(ec));
      continue;
    }
    seen = frame.seq;
    std::string head =
        fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\nX-Frame: {}\r\n\r\n",
                    kBoundary, frame.jpeg->size(), frame.seq);
    // Written from the shared frame without a copy; frame keeps the bytes alive even if the relay
    // publishes a newer one. The 2 leaves out the literal's closing zero.
    std::array<net::const_buffer, 3> parts{net::buffer(head), net::buffer(*frame.jpeg),
                                           net::buffer("\r\n", 2)};
    // Set anew for each frame, so a viewer that stops reading is dropped once a write has been
    // stuck for 10 seconds.
    stream.expires_after(std::chrono::seconds(10));
    co_await net::async_write(stream, parts, Await(ec));
    if (ec) break;
  }
  c_.relay.RemoveViewer(viewer);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  // Closing makes the reader's pending read fail, which sets gone.
  stream.socket().close(ignored);
  // The reader coroutine holds `stream` by reference: wait for it to end.
  while (!*gone) {
    // A short limit, so gone is looked at again every 50 milliseconds even if no cancel comes.
    viewer->wake.expires_after(std::chrono::milliseconds(50));
    co_await viewer->wake.async_wait(Await(ec));
  }
}

}  // namespace kolvi_cli::ui
