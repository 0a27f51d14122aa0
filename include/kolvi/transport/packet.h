#pragma once
// The envelope's fixed values and the shared form of a decoded packet. The
// envelope's type is only declared here, so that this header and the client's do
// not bring in the catalogue; a program that reads a packet's fields includes
// "kolvi/proto/kolvi.pb.h".

#include <cstdint>
#include <memory>
#include <string_view>

#include "kolvi/common/export.h"

class WsPacket;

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

// The packet's command number and payload, for code that does not include the
// catalogue.
KOLVI_EXPORT uint32_t PacketCmd(const Packet& packet);
KOLVI_EXPORT std::string_view PacketData(const Packet& packet);

}  // namespace kolvi::transport
