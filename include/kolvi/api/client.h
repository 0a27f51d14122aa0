#pragma once
// The facade over one connection: device id 1, the module of every request derived
// from its command number, and a 10-second time-out on every request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/transport/client.h"

namespace kolvi::api {

inline constexpr uint32_t DeviceID = 1;
inline constexpr std::chrono::seconds RequestTimeout{10};

class KOLVI_EXPORT Telescope {
 public:
  explicit Telescope(std::string clientID) : t_(std::move(clientID), DeviceID) {}

  // Debug lines of the connection; call before Connect.
  void SetDebug(bool on) { t_.SetDebug(on); }

  std::expected<void, Error> Connect(std::string_view ip) { return t_.Connect(ip); }

  // A new subscriber queue that receives every packet from now on.
  transport::SubscriberQueue Notifications() { return t_.SubscribeNotifications(); }

  // Sends the payload under the command number and waits up to 10 s for the answer.
  std::expected<transport::Packet, Error> SendRaw(uint32_t cmd, std::string_view data);

  std::expected<void, Error> Close() { return t_.Close(); }

  bool IsConnected() const { return t_.IsConnected(); }

  // Ready once the connection has ended, with the reason.
  std::shared_future<Error> Ended() const { return t_.Ended(); }

 private:
  transport::Client t_;
};

}  // namespace kolvi::api
