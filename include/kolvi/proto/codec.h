#pragma once
// The one way to encode and decode catalogue messages. Encoding refuses a string
// field that is not valid UTF-8, at any depth (libprotobuf itself only logs it and
// encodes it anyway); both report failure as an error value.

#include <google/protobuf/message_lite.h>

#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"

namespace google::protobuf {
class Message;
}

namespace kolvi::proto {

// Encodes the message in the standard binary form.
std::expected<std::string, Error> Encode(const google::protobuf::Message& message);

// Replaces the message's contents with the decoded bytes; on failure the message
// holds no usable value.
std::expected<void, Error> Decode(std::string_view bytes, google::protobuf::Message& message);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace kolvi::proto
