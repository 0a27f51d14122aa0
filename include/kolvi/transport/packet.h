#pragma once
// The envelope's fixed values and the shared form of a decoded packet. The
// envelope's type is only declared here, so that this header and the client's do
// not bring in the catalogue; a program that reads a packet's fields includes
// "kolvi/proto/kolvi.pb.h".

#include <cstdint>
#include <memory>
#include <optional>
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

// A message as it came off the network, for a program that must pass it on or
// keep it unchanged (a proxy, a recorder): its bytes, whether it came as a text
// message, and whether it decoded as a packet. The bytes live as long as the
// packet they came with.
struct ReceivedFrame {
  std::string_view bytes;
  bool text;
  bool decoded;
};

// The frame a packet was decoded from, when its client keeps frames
// (ClientOptions::keepFrames); nothing for any other packet, one a program made
// itself included. A packet that did not decode (SubscribeOptions::undecodable)
// always has its frame: it has nothing else.
KOLVI_EXPORT std::optional<ReceivedFrame> PacketFrame(const Packet& packet);

}  // namespace kolvi::transport
