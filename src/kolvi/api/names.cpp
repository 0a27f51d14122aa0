#include "kolvi/api/names.h"

#include <google/protobuf/descriptor.h>

#include <fmt/core.h>

#include <charconv>
#include <optional>
#include <span>
#include <string>

#include "kolvi/api/commands.h"
#include "kolvi/common/near_names.h"
#include "kolvi/proto/descriptor.h"

namespace kolvi::api {

namespace {

// The whole text as a number, with nothing before or after it.
std::optional<uint32_t> ParseNumber(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<size_t, Error> FindName(std::string_view want,
                                      std::span<const std::string_view> names,
                                      std::string_view what) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == want) return i;
  }
  std::string lower = LowerAscii(want);
  std::vector<size_t> found;
  for (size_t i = 0; i < names.size(); ++i) {
    if (LowerAscii(names[i]) == lower) found.push_back(i);
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    std::string out = fmt::format("{} {} is ambiguous in any case (", what, want);
    for (size_t i = 0; i < found.size(); ++i) out += (i ? ", " : "") + std::string(names[found[i]]);
    return std::unexpected(Error(out + ")"));
  }
  return std::unexpected(Error(fmt::format("unknown {} {}{}", what, want, NearText(want, names))));
}

}  // namespace

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  names.reserve(NamedCommands().size());
  for (const auto& c : NamedCommands()) names.push_back(c.name);
  return names;
}

std::vector<std::string_view> MessageNames() {
  const google::protobuf::FileDescriptor* file = proto::File_kolvi_proto();
  std::vector<std::string_view> names;
  names.reserve(static_cast<size_t>(file->message_type_count()));
  for (int i = 0; i < file->message_type_count(); ++i)
    names.push_back(file->message_type(i)->name());
  return names;
}

std::expected<uint32_t, Error> ParseCommand(std::string_view text) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    if (auto n = ParseNumber(text)) return *n;
    return std::unexpected(Error("bad command number " + std::string(text)));
  }
  auto names = CommandNames();
  auto i = FindName(text, names, "command");
  if (!i) return std::unexpected(i.error());
  return NamedCommands()[*i].number;
}

std::expected<const google::protobuf::Descriptor*, Error> FindMessage(std::string_view name) {
  auto names = MessageNames();
  auto i = FindName(name, names, "message");
  if (!i) return std::unexpected(i.error());
  return proto::File_kolvi_proto()->message_type(static_cast<int>(*i));
}

}  // namespace kolvi::api
