#pragma once
// A connection of kolvi watch's own for output that is not a terminal: it reads
// the next message only once the printer has room for it, as kolvi record does,
// so that nothing is dropped; a slow reader holds the telescope back through TCP
// instead. The terminal's live view uses the library's client, which drops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kolvi/common/asio.h"
#include "kolvi/common/error.h"
#include "kolvi/transport/packet.h"

namespace kolvi_cli {

class DirectReader {
 public:
  // Connects to the URL (within `timeout`) and starts reading on a thread of its
  // own. Failures read "connect: ws dial URL: CAUSE". Once `stop` is set, a dial
  // in progress ends (kind Cancelled) within 50 ms.
  static std::expected<std::unique_ptr<DirectReader>, kolvi::Error> Open(
      const std::string& url, std::chrono::milliseconds timeout,
      const std::atomic<bool>* stop = nullptr);

  ~DirectReader();
  DirectReader(const DirectReader&) = delete;
  DirectReader& operator=(const DirectReader&) = delete;

  // The next packet, waiting at most `timeout`. Messages that are no packet are
  // passed over.
  std::optional<kolvi::transport::Packet> PopFor(std::chrono::nanoseconds timeout);
  size_t size() const;

  // Ready once, when the connection ends: "connection closed: CAUSE".
  std::shared_future<kolvi::Error> Ended() const { return ended_; }

  // Stops reading and closes the connection.
  void Close();
  // Wakes a PopFor that waits, now and from then on, as if the connection had
  // ended; from any thread (a signal's). Close still has to be called.
  void Interrupt();

 private:
  DirectReader();
  kolvi::net::awaitable<void> read();

  static constexpr size_t kCapacity = 64;

  kolvi::net::io_context ioc_{1};
  std::unique_ptr<kolvi::websocket::stream<kolvi::beast::tcp_stream>> ws_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<kolvi::transport::Packet> queue_;
  bool closing_ = false;  // Close was called
  bool over_ = false;     // ended_ is ready
  bool interrupted_ = false;
  std::promise<kolvi::Error> endedPromise_;
  std::shared_future<kolvi::Error> ended_;
};

}  // namespace kolvi_cli
