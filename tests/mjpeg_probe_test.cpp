// The MJPEG probe against a canned HTTP server on a loopback address of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kolvi/common/asio.h"
#include "mjpeg_probe.h"

namespace {

using namespace kolvi;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

// Accepts one connection, keeps the request's bytes, writes the canned response
// and closes.
class CannedServer {
 public:
  // The acceptor is bound and listening before the thread starts, so a probe made right after
  // construction connects even if accept() has not run yet. The final true sets address reuse,
  // which lets a rerun bind while old connections on the port linger.
  CannedServer(const std::string& address, std::string response)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address(address), 8092), true),
        response_(std::move(response)) {
    thread_ = std::thread([this] {
      tcp::socket socket = acceptor_.accept();
      beast::error_code ec;
      char buf[4096];
      // A read may return any part of the header, so the search covers all bytes gathered so far
      // and finds a blank line split between two reads. A client that leaves earlier gets no
      // response.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        size_t n = socket.read_some(net::buffer(buf), ec);
        if (ec) return;
        request_.append(buf, n);
      }
      // Errors go into ec because an exception leaving the thread would terminate the test
      // program. The shutdown matters for responses without a Content-Length, whose body ends only
      // with the connection.
      net::write(socket, net::buffer(response_), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  // The thread may already be joined by TakeRequest. Otherwise this blocks until the connection
  // has been served, so a test must connect to every server it creates.
  ~CannedServer() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the server to finish and returns the request it received.
  std::string TakeRequest() {
    // The join also makes request_ readable without a lock. It can be done once only: a second
    // call would throw.
    thread_.join();
    return request_;
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::string response_;
  std::string request_;
  std::thread thread_;
};

// Appends the pieces as they are printed, so tests compare the whole text and its order, not how
// it was split.
std::string Probe(const std::string& host, const std::string& out) {
  std::string printed;
  camprobe::ProbeMjpeg(host, out, [&](std::string_view s) { printed += s; });
  return printed;
}

class MjpegProbe : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/camprobe-probe-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    out_ = (dir_ / "out.jpg").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string out_;
};

TEST_F(MjpegProbe, ResponsesOfEveryKindAreExaminedAsTheirFirstReadAllows) {
  struct Case {
    const char* name;
    std::string response;
    std::string lines;  // after the "Probing" line; OUT stands for the output path
  };
  const std::string saved = "  Saved partial JPEG to OUT\n";
  // The body starting with a zero byte is built with an explicit length of 5, since a plain
  // literal would end at that byte; its marker then sits at offset 1. The chunked case counts the
  // 4 decoded bytes, not the framing around them.
  const Case cases[] = {
      {"whole body arrives with its end",
       std::string(
           "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\n\xFF\xD8\xFF"),
       "  HTTP 200 Content-Type: image/jpeg\n  Read 3 bytes\n  \u2705 JPEG marker found at offset "
       "0!\n" +
           saved},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n",
       "  HTTP 200 Content-Type: image/jpeg\n  Read error after 0 bytes: EOF\n"},
      {"error status with a JPEG body and no Content-Type",
       std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n") +
           std::string("\x00\xFF\xD8\xFF\xE0", 5),
       "  HTTP 404 Content-Type: \n  Read 5 bytes\n  \u2705 JPEG marker found at offset 1!\n" +
           saved},
      {"redirect is not followed",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Type: text/html\r\n"
       "Content-Length: 5\r\n\r\nmoved",
       "  HTTP 302 Content-Type: text/html\n  Read 5 bytes\n  No JPEG marker. Hex: 6d6f766564\n"},
      {"chunked body",
       std::string(
           "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n"
           "4\r\n\xFF\xD8\xFF\xE0\r\n0\r\n\r\n"),
       "  HTTP 200 Content-Type: image/jpeg\n  Read 4 bytes\n  \u2705 JPEG marker found at offset "
       "0!\n" +
           saved},
      {"body ended by closing, nothing sent",
       "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\n\r\n",
       "  HTTP 200 Content-Type: multipart/x-mixed-replace; boundary=f\n"
       "  Read error after 0 bytes: EOF\n"},
      {"a marker past the first 512 bytes of a body that comes with its header",
       "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 3000\r\n\r\n" +
           std::string(1000, 'x') + "\xFF\xD8\xFF" + std::string(1997, 'y'),
       "  HTTP 200 Content-Type: image/jpeg\n  Read 3000 bytes\n"
       "  \u2705 JPEG marker found at offset 1000!\n" +
           saved},
      {"not HTTP at all", "garbage\r\n\r\n",
       "  HTTP error: Get \"http://HOST:8092/secondstream\": read response header: bad version\n"},
  };
  int n = 1;
  for (const Case& c : cases) {
    // The port is fixed, so each case gets its own address, starting at 127.0.11.1.
    std::string host = "127.0.11." + std::to_string(n++);
    fs::remove(out_);
    std::string printed;
    {
      CannedServer server(host, c.response);
      printed = Probe(host, out_);
    }
    std::string want = "Probing HTTP MJPEG: http://" + host + ":8092/secondstream\n" + c.lines;
    // HOST is filled in here because the cases are built before their addresses are assigned.
    for (const auto& [from, to] :
         {std::pair{std::string("OUT"), out_}, std::pair{std::string("HOST"), host}}) {
      for (size_t at = 0; (at = want.find(from)) != std::string::npos;)
        want.replace(at, from.size(), to);
    }
    EXPECT_EQ(printed, want) << c.name;
  }
}

TEST_F(MjpegProbe, SendsOneGetWithNoHeadersOfItsOwn) {
  std::string request;
  {
    CannedServer server("127.0.11.50", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    Probe("127.0.11.50", out_);
    // Must come after the probe, since it waits for a connection to be served.
    request = server.TakeRequest();
  }
  EXPECT_EQ(request, "GET /secondstream HTTP/1.1\r\nHost: 127.0.11.50:8092\r\n\r\n");
}

// No server is created for this address, so the connection is refused.
TEST_F(MjpegProbe, NothingListeningIsAnHttpError) {
  EXPECT_EQ(
      Probe("127.0.11.51", out_),
      "Probing HTTP MJPEG: http://127.0.11.51:8092/secondstream\n"
      "  HTTP error: Get \"http://127.0.11.51:8092/secondstream\": connect: Connection refused\n");
}

}  // namespace
