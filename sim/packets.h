#pragma once
// The packets and the junk that the control service sends, built from the request
// they follow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kolvi/proto/kolvi.pb.h"

namespace sim {

inline constexpr unsigned kStreamTypeCmd = 15234;
// The command of the 16 MiB notification: a notification number the probe ignores.
inline constexpr unsigned kBigPacketCmd = 15203;
// The fault mode's numbered notifications: a number outside every module's range,
// so no real command or notification has it.
inline constexpr unsigned kSequenceCmd = 19900;

// Messages that are no packet: a length that runs past the end, and text whose
// first byte is no valid field key.
inline constexpr std::string_view kBinaryJunk = "\x0a\x05zz";
inline constexpr std::string_view kTextJunk = "not a packet \xC3\xA9\xE2\x9C\x93";

// The answer to a request: an empty common reply with its command number.
WsPacket AnswerTo(const WsPacket& request);

// The stream-type notification that an open-camera request asks for (camera 1, the
// request's encode type); none for any other request.
std::optional<WsPacket> StreamTypeFor(const WsPacket& request);

// One notification of command 15234 without payload.
WsPacket FloodPacket(const WsPacket& request);

// A notification whose data field holds kBigDataSize bytes.
WsPacket BigPacket(const WsPacket& request);

// A notification of kSequenceCmd whose data is a ComResWithInt with the number as
// its value (an int32: it wraps past 2^31 - 1) and code 0.
WsPacket SequencePacket(uint64_t number);

// The encoded form of a packet the simulator built itself (always encodable).
std::string Bytes(const WsPacket& packet);

}  // namespace sim
