#pragma once
// Command numbers and catalogue messages by the names a user types: a command
// by its number or its constant's name, a message of the catalogue by its name,
// either in any case when that is unambiguous. An unknown name's error names a
// handful of near ones ("unknown command CmdWideOpenCamra (near: ...)").

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "kolvi/common/error.h"
#include "kolvi/common/export.h"

namespace google::protobuf {
class Descriptor;
}

namespace kolvi::api {

// "12000" or "CmdWideOpenCamera".
KOLVI_EXPORT std::expected<uint32_t, Error> ParseCommand(std::string_view text);

// A message of the catalogue by its name ("ReqOpenCamera").
KOLVI_EXPORT std::expected<const google::protobuf::Descriptor*, Error> FindMessage(
    std::string_view name);

// The named commands' names (as NamedCommands() orders them) and the
// catalogue's message names (in the catalogue's order).
KOLVI_EXPORT std::vector<std::string_view> CommandNames();
KOLVI_EXPORT std::vector<std::string_view> MessageNames();

}  // namespace kolvi::api
