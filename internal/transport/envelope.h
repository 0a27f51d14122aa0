#pragma once
// The envelope: the request as the client writes it, and the fast decode of
// what arrives.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"
#include "transport/packet.h"

namespace kolvi::transport {

// Encodes a request packet: versions 2 and 3, type 0, and the given fields. The
// envelope's one string field is the client id; it must be valid UTF-8.
std::expected<std::string, Error> EncodeRequest(std::string_view clientID, uint32_t deviceID,
                                                uint32_t moduleID, uint32_t cmd,
                                                std::string_view data);

// How an incoming envelope was decoded.
enum class Decoded {
  ByHand,    // the envelope as peers write it: every field set, nothing unknown kept
  ByParser,  // anything else; the packet may hold unknown fields
};

// Decodes an incoming envelope into `out`, replacing what it held, exactly as the
// generated parser would. Envelopes as peers write them (the eight known fields,
// one-byte tags, varints of at most five bytes, a client id that is valid UTF-8)
// are walked by hand, several times faster; anything else (unknown fields, other
// wire types, longer varints, invalid data) goes to the generated parser. `out`
// must hold no unknown fields: a new packet, or one last decoded ByHand. Fails if
// the bytes are not a valid envelope; `out` then holds no usable value.
std::expected<Decoded, Error> DecodeEnvelope(std::string_view bytes, WsPacket& out);

}  // namespace kolvi::transport
