#pragma once
// telescope-sim --faults: the normal scenario's two services on a flaky
// telescope. A schedule of faults (resets, half-open spans, reboots, late answers,
// bursts) runs from the moment it listens, and every open control connection
// gets a steady stream of numbered notifications, so that a client can tell
// what it lost and where.

#include <chrono>
#include <memory>
#include <vector>

#include "fault_plan.h"
#include "kolvi/common/asio.h"
#include "mjpeg_service.h"

namespace sim {

struct FaultSettings {
  std::vector<PlannedFault> plan;
  std::chrono::milliseconds notifyEvery{100};    // 0: no steady stream
  std::chrono::milliseconds answerDelay{12000};  // in a delay span
  unsigned burstSize = 1000;
};

class FaultService {
 public:
  FaultService(kolvi::net::io_context& ioc, const kolvi::net::ip::address& address,
               FaultSettings settings, const Images& images);
  ~FaultService();
  FaultService(const FaultService&) = delete;
  FaultService& operator=(const FaultService&) = delete;

  // Opens both listening sockets; false (said on standard error) when it cannot.
  bool Listen();

  // Starts serving and the schedule, whose time 0 is now.
  void Start();

  // Ends every control connection (logging its numbers) before the simulator stops.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
