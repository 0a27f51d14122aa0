#pragma once
// The camera stream relayed to the page: one upstream connection to the
// telescope's MJPEG stream however many viewers there are, opened when the first
// viewer comes, closed when the last goes, and opened again when it fails. While
// the telescope does not answer (the network gone) a try starts a second after
// the last one started, its dial given up after a second; when it refuses or
// ends the stream, tries back off from 250 ms to 5 s. Each viewer holds one
// frame slot: it takes the latest frame when it is ready for one, so a slow
// viewer skips frames and nothing queues.
//
// Threads: the upstream is read on a thread of its own; viewers live on the
// server's io thread, where they are woken when a frame arrives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kolvi/common/asio.h"
#include "kolvi/mjpeg/reader.h"

namespace kolvi_cli::ui {

struct Frame {
  std::shared_ptr<const std::string> jpeg;
  uint64_t seq = 0;  // 0: none yet
};

class MjpegRelay {
 public:
  class Viewer {
   public:
    explicit Viewer(kolvi::net::any_io_executor ex) : wake(ex) {}
    kolvi::net::steady_timer wake;  // cancelled when a frame arrives
  };

  MjpegRelay(kolvi::net::io_context& io, std::string url, kolvi::mjpeg::ReaderOptions options);
  ~MjpegRelay();

  // On the io thread. While a viewer is held the upstream is wanted.
  std::shared_ptr<Viewer> AddViewer();
  void RemoveViewer(const std::shared_ptr<Viewer>& viewer);

  Frame Latest() const;

  // {"viewers":..,"upstream":"open"|"opening"|"closed"|"failed","frames":..,"fps":..,"error":..}
  std::string StatusJson() const;
  size_t viewers() const;

 private:
  void run();
  void publish(std::string jpeg);

  kolvi::net::io_context& io_;
  const std::string url_;
  const kolvi::mjpeg::ReaderOptions options_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::shared_ptr<Viewer>> viewers_;
  kolvi::mjpeg::Reader* reader_ = nullptr;  // the one being read, to cancel it
  bool stopping_ = false;
  std::string upstream_ = "closed";
  std::string error_;
  Frame latest_;
  uint64_t frames_ = 0;
  std::chrono::steady_clock::time_point fpsSince_ = std::chrono::steady_clock::now();
  uint64_t fpsFrames_ = 0;
  double fps_ = 0;
  std::thread thread_;
};

}  // namespace kolvi_cli::ui
