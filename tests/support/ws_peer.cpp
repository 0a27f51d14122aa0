/*
 * Plays the server's side of a WebSocket for client tests, in two forms. A WsPeer blocks in the
 * calling thread: an accepting call comes first, reads and writes then use the connection it left,
 * and both Drop and Close empty ws_, so that ending it again does nothing. A WsAcceptLoop works by
 * callbacks on its own thread, and mu_ guards the handshake times it hands to the test.
 */
#include "ws_peer.h"

#include <poll.h>

#include <memory>
#include <stdexcept>

namespace testing_support {

using namespace kolvi;
using tcp = net::ip::tcp;

WsPeer::WsPeer(const std::string& address, unsigned short port) : acceptor_(ioc_) {
  tcp::endpoint endpoint(net::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

WsPeer::~WsPeer() { Drop(); }

// Reads the upgrade request itself, so that handshake() can show it afterwards; ws_->accept then
// answers from that parsed request. Until this has run, ws_ is empty and the reading and sending
// methods have no stream.
void WsPeer::Accept() {
  tcp::socket socket = acceptor_.accept();
  beast::flat_buffer buffer;
  http::read(socket, buffer, handshake_);
  ws_.emplace(std::move(socket));
  // Lifts Beast's default limit on message size, so that a large message does not fail the read.
  ws_->read_message_max(std::numeric_limits<std::uint64_t>::max());
  ws_->accept(handshake_);
  fd_ = ws_->next_layer().native_handle();
}

void WsPeer::AcceptAndReject(unsigned status) {
  tcp::socket socket = acceptor_.accept();
  beast::flat_buffer buffer;
  http::read(socket, buffer, handshake_);
  http::response<http::string_body> response{static_cast<http::status>(status), 11};
  response.body() = "no";
  response.prepare_payload();
  http::write(socket, response);
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

void WsPeer::AcceptTcpOnly() { tcpOnly_.emplace(acceptor_.accept()); }

std::string WsPeer::ReadMessage(bool* text) {
  beast::flat_buffer buffer;
  ws_->read(buffer);
  if (text) *text = ws_->got_text();
  return beast::buffers_to_string(buffer.cdata());
}

WsPacket WsPeer::ReadPacket() {
  WsPacket packet;
  if (!packet.ParseFromString(ReadMessage())) throw std::runtime_error("peer: undecodable packet");
  return packet;
}

void WsPeer::SendPacket(const WsPacket& packet, bool text) {
  SendBytes(packet.SerializeAsString(), text);
}

void WsPeer::SendBytes(const std::string& bytes, bool text) {
  ws_->text(text);
  ws_->write(net::buffer(bytes));
}

void WsPeer::SendRaw(const std::string& bytes) {
  net::write(ws_->next_layer(), net::buffer(bytes));
}

void WsPeer::Ping() { ws_->ping({}); }

void WsPeer::ReadUntilEnd() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  // The client's close frame is reported as an error too, so an orderly ending and a broken
  // connection both end the loop.
  while (!ec) {
    ws_->read(buffer, ec);
    buffer.clear();
  }
}

void WsPeer::Drop() {
  beast::error_code ec;
  if (tcpOnly_) {
    tcpOnly_->shutdown(tcp::socket::shutdown_both, ec);
    tcpOnly_->close(ec);
    tcpOnly_.reset();
  }
  if (!ws_) return;
  // Cleared before the close, so that a later SendBufferFull sees -1 and not a number the system
  // may have given to another descriptor.
  fd_ = -1;
  ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_->next_layer().close(ec);
  ws_.reset();
}

void WsPeer::Close() {
  if (!ws_) return;
  fd_ = -1;
  beast::error_code ec;
  ws_->close(websocket::close_code::normal, ec);
  ws_.reset();
}

void WsPeer::SendCloseFrame() {
  // FIN and opcode 8, unmasked as a server's frames are, two bytes of payload:
  // the status code 1000 in network order.
  SendRaw(std::string("\x88\x02\x03\xe8", 4));
}

bool WsPeer::SendBufferFull() const {
  int fd = fd_;
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  // With no wait, 0 means not writable. An error or hang-up makes poll return 1, so a broken
  // connection does not count as full.
  return ::poll(&p, 1, 0) == 0;
}

bool WsPeer::HasPendingConnection() {
  pollfd p{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

namespace {

// Reads and discards until the client ends the connection; each read holds the
// stream.
void ReadUntilEnd(std::shared_ptr<websocket::stream<tcp::socket>> ws,
                  std::shared_ptr<beast::flat_buffer> buffer) {
  ws->async_read(*buffer, [ws, buffer](beast::error_code ec, size_t) {
    buffer->clear();
    if (!ec) ReadUntilEnd(ws, buffer);
  });
}

}  // namespace

WsAcceptLoop::WsAcceptLoop(const std::string& address, unsigned short port, Then then,
                           std::chrono::milliseconds dropAfter)
    : acceptor_(ioc_), then_(then), dropAfter_(dropAfter) {
  tcp::endpoint endpoint(net::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Queued before the thread starts, because run() returns at once when it has no work.
  acceptNext();
  thread_ = std::thread([this] { ioc_.run(); });
}

WsAcceptLoop::~WsAcceptLoop() {
  // The pending accept would keep run() going, so it is stopped first; the join then ends the
  // handlers before the members they use are destroyed.
  ioc_.stop();
  thread_.join();
}

std::vector<std::chrono::steady_clock::time_point> WsAcceptLoop::Handshakes() {
  std::lock_guard lock(mu_);
  return handshakes_;
}

void WsAcceptLoop::acceptNext() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    // Accepts again before looking at this connection, so that neither a failed accept nor a slow
    // handshake holds up the next client.
    acceptNext();
    if (ec) return;
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    ws->async_accept([this, ws](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        handshakes_.push_back(std::chrono::steady_clock::now());
      }
      auto drop = [ws] {
        beast::error_code ignored;
        ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws->next_layer().close(ignored);
      };
      if (then_ == Then::Drop && dropAfter_.count() == 0) return drop();
      if (then_ == Then::Drop) {
        // The wait's handler holds the timer, since destroying it would cancel the wait. The read
        // below runs meanwhile and ends with an error once drop closes the socket.
        auto timer = std::make_shared<net::steady_timer>(ioc_, dropAfter_);
        timer->async_wait([timer, drop](beast::error_code) { drop(); });
      }
      ReadUntilEnd(ws, std::make_shared<beast::flat_buffer>());
    });
  });
}

WsPacket MakePacket(uint32_t cmd, uint32_t type, const std::string& data) {
  WsPacket p;
  p.set_major_version(2);
  p.set_minor_version(3);
  p.set_device_id(1);
  p.set_module_id(9);
  p.set_cmd(cmd);
  p.set_type(type);
  p.set_data(data);
  return p;
}

}  // namespace testing_support
