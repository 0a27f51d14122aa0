#pragma once
// The envelope's fixed values and the shared form of a decoded packet.

#include <cstdint>
#include <memory>

#include "kolvi/proto/kolvi.pb.h"

namespace kolvi::transport {

// Written into every packet.
inline constexpr uint32_t WsMajorVersion = 2;
inline constexpr uint32_t WsMinorVersion = 3;

// Packet types (the `type` field of the envelope).
using MsgType = uint32_t;
inline constexpr MsgType MsgRequest = 0;
inline constexpr MsgType MsgResponse = 1;
inline constexpr MsgType MsgNotification = 2;
inline constexpr MsgType MsgReply = 3;

// A decoded packet, shared read-only by its waiter and every subscriber.
using Packet = std::shared_ptr<const WsPacket>;

}  // namespace kolvi::transport
