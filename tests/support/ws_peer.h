#pragma once
// A scripted WebSocket peer for client tests: listens on ADDRESS:9900 and is driven
// step by step from the test (blocking calls, usually on a thread of its own).

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/common/asio.h"
#include "kolvi/proto/kolvi.pb.h"

namespace testing_support {

class WsPeer {
 public:
  explicit WsPeer(const std::string& address, unsigned short port = 9900);
  ~WsPeer();

  // Accepts one connection and completes the handshake, keeping its request.
  void Accept();
  // Accepts one connection, reads the upgrade request and answers it with `status`.
  void AcceptAndReject(unsigned status);
  // Accepts one TCP connection and then does nothing with it: the upgrade request
  // is never read nor answered. The connection stays open until Drop.
  void AcceptTcpOnly();

  const kolvi::http::request<kolvi::http::string_body>& handshake() const { return handshake_; }

  // The next data message as received, and whether it was text.
  std::string ReadMessage(bool* text = nullptr);
  WsPacket ReadPacket();

  void SendPacket(const WsPacket& packet, bool text = false);
  void SendBytes(const std::string& bytes, bool text = false);
  // Writes the bytes straight onto the TCP connection, beneath the WebSocket layer,
  // for frames that no WebSocket library would write.
  void SendRaw(const std::string& bytes);

  // Sends a ping frame.
  void Ping();
  // Reads and discards whatever comes (pings are answered) until the connection
  // ends or Drop; for a peer that stays alive and quiet.
  void ReadUntilEnd();

  // Drops the TCP connection without a closing handshake.
  void Drop();
  // Sends a closing handshake and waits for the client's answer.
  void Close();
  // Writes a close frame (code 1000) beneath the WebSocket layer and nothing else:
  // the client's answer is never read and the TCP connection stays open until Drop.
  void SendCloseFrame();

  // True if a connection is waiting to be accepted (checked without waiting).
  bool HasPendingConnection();

  // True if the accepted connection's send buffer is full: the client has not
  // taken what was sent, so a write would wait. From any thread.
  bool SendBufferFull() const;

 private:
  kolvi::net::io_context ioc_;
  kolvi::net::ip::tcp::acceptor acceptor_;
  std::optional<kolvi::websocket::stream<kolvi::net::ip::tcp::socket>> ws_;
  std::optional<kolvi::net::ip::tcp::socket> tcpOnly_;  // from AcceptTcpOnly
  kolvi::http::request<kolvi::http::string_body> handshake_;
  std::atomic<int> fd_{-1};  // the accepted connection's socket, for SendBufferFull
};

// A peer that completes every handshake that comes, on a thread of its own, until
// it is destroyed: for clients that dial again and again. Each connection is kept
// (read until the client ends it) or dropped `dropAfter` after its handshake,
// without a closing handshake.
class WsAcceptLoop {
 public:
  enum class Then { Keep, Drop };
  WsAcceptLoop(const std::string& address, unsigned short port, Then then,
               std::chrono::milliseconds dropAfter = std::chrono::milliseconds(0));
  ~WsAcceptLoop();

  WsAcceptLoop(const WsAcceptLoop&) = delete;
  WsAcceptLoop& operator=(const WsAcceptLoop&) = delete;

  // When each handshake completed, in order.
  std::vector<std::chrono::steady_clock::time_point> Handshakes();

 private:
  void acceptNext();

  kolvi::net::io_context ioc_;
  kolvi::net::ip::tcp::acceptor acceptor_;
  const Then then_;
  const std::chrono::milliseconds dropAfter_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> handshakes_;
  std::thread thread_;
};

// A packet as the telescope would send it.
WsPacket MakePacket(uint32_t cmd, uint32_t type, const std::string& data = {});

}  // namespace testing_support
