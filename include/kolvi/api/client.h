#pragma once
// The facade over one connection: device id 1, the module of every request derived
// from its command number, and a 10-second time-out on every request.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/proto/codec.h"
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

  // Sends the catalogue message under the command number and decodes the answer's
  // data as Reply. A request that does not encode fails with EncodeFailed before
  // anything is sent; an answer that does not decode fails with DecodeFailed.
  template <typename Reply>
  std::expected<Reply, Error> Request(uint32_t cmd, const google::protobuf::Message& request) {
    auto payload = proto::Encode(request);
    if (!payload) {
      return std::unexpected(Error("encode request to cmd " + std::to_string(cmd), payload.error(),
                                   ErrorKind::EncodeFailed));
    }
    auto packet = SendRaw(cmd, *payload);
    if (!packet) return std::unexpected(packet.error());
    Reply reply;
    if (auto decoded = proto::Decode(transport::PacketData(*packet), reply); !decoded) {
      return std::unexpected(Error(
          "decode reply to cmd " + std::to_string(cmd) + " as " + reply.GetDescriptor()->name(),
          decoded.error(), ErrorKind::DecodeFailed));
    }
    return reply;
  }

  std::expected<void, Error> Close() { return t_.Close(); }

  bool IsConnected() const { return t_.IsConnected(); }

  // Ready once the connection has ended, with the reason.
  std::shared_future<Error> Ended() const { return t_.Ended(); }

 private:
  transport::Client t_;
};

}  // namespace kolvi::api
