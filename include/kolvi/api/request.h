#pragma once
// A request ready to be sent: its command, module and encoded payload, with the
// messages it was given as. And a payload made from what a user writes: a
// catalogue message in protobuf JSON or text form, or raw bytes in hexadecimal,
// checked before anything is sent.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"
#include "kolvi/common/export.h"

namespace google::protobuf {
class Descriptor;
}

namespace kolvi::api {

struct Request {
  uint32_t cmd = 0;
  uint32_t module = 0;
  std::string payload;
  const google::protobuf::Descriptor* message = nullptr;  // the payload's, where one was named
  const google::protobuf::Descriptor* reply = nullptr;    // decode the answer as this
  bool noWait = false;                                    // write it, wait for nothing
};

enum class PayloadForm { Json, Text, Hex };

// The encoded payload. `type` is the message (may be null with Hex: bytes as
// given); with Hex and a type the bytes must decode as that message.
KOLVI_EXPORT std::expected<std::string, Error> EncodePayload(
    const google::protobuf::Descriptor* type, std::string_view text, PayloadForm form);

}  // namespace kolvi::api
