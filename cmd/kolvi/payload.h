#pragma once
// Where a request's payload text comes from: the argument itself, standard
// input or a file. kolvi::api::EncodePayload makes the bytes from the text.

#include <expected>
#include <string>

namespace kolvi_cli {

// The text of a payload argument: "-" is all of standard input, "@FILE" all of
// the file (up to 64 MiB); anything else is the text itself.
std::expected<std::string, std::string> PayloadText(const std::string& arg);

}  // namespace kolvi_cli
