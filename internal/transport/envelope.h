#pragma once
// The request envelope as the client writes it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kolvi::transport {

// Encodes a request packet: versions 2 and 3, type 0, and the given fields. The
// envelope's one string field is the client id; it must be valid UTF-8.
std::expected<std::string, Error> EncodeRequest(std::string_view clientID, uint32_t deviceID,
                                                uint32_t moduleID, uint32_t cmd,
                                                std::string_view data);

}  // namespace kolvi::transport
