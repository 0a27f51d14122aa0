#pragma once
// The envelope: the request as the client writes it, and the decode of what
// arrives.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"
#include "kolvi/transport/packet.h"

namespace kolvi::transport {

// Encodes a request packet: versions 2 and 3, type 0, and the given fields. The
// envelope's one string field is the client id; it must be valid UTF-8.
std::expected<std::string, Error> EncodeRequest(std::string_view clientID, uint32_t deviceID,
                                                uint32_t moduleID, uint32_t cmd,
                                                std::string_view data);

// Decodes an incoming envelope into `out`, replacing what it held. Fails if the
// bytes are not a valid envelope; `out` then holds no usable value.
std::expected<void, Error> DecodeEnvelope(std::string_view bytes, WsPacket& out);

}  // namespace kolvi::transport
