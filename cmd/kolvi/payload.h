#pragma once
// A request's payload as the user gives it: a catalogue message in protobuf JSON
// or text form, or raw bytes in hexadecimal. Everything is checked here, before
// any connection is opened.

#include <expected>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace kolvi_cli {

enum class PayloadForm { Json, Text, Hex };

// The text of a payload argument: "-" is all of standard input, "@FILE" all of
// the file (up to 64 MiB); anything else is the text itself.
std::expected<std::string, std::string> PayloadText(const std::string& arg);

// The encoded payload. `type` is the message (may be null with Hex: bytes as
// given); with Hex and a type the bytes must decode as that message.
std::expected<std::string, std::string> EncodePayload(const google::protobuf::Descriptor* type,
                                                      std::string_view text, PayloadForm form);

}  // namespace kolvi_cli
