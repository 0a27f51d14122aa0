#pragma once
// Command numbers and catalogue messages by the names a user types, with a few
// near names when a name is unknown.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
}

namespace kolvi_cli {

// "12000" or "CmdWideOpenCamera"; the error names a handful of near names.
std::expected<uint32_t, std::string> ParseCommand(std::string_view text);

// A message of the catalogue by its name ("ReqOpenCamera").
std::expected<const google::protobuf::Descriptor*, std::string> FindMessage(std::string_view name);

// The named commands' names and the catalogue's message names, in their order.
std::vector<std::string_view> CommandNames();
std::vector<std::string_view> MessageNames();

std::string Lower(std::string_view s);

// At most `limit` candidates close to `want`: those that contain it or that it
// contains (ignoring case) first, then those a few edits away.
std::vector<std::string_view> NearNames(std::string_view want,
                                        std::span<const std::string_view> candidates,
                                        size_t limit = 5);
// " (near: A, B)" after an error about `want`, or "" when nothing is near.
std::string NearText(std::string_view want, std::span<const std::string_view> candidates);

}  // namespace kolvi_cli
