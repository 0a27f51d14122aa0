/*
 * Turns the names a user types into command numbers and message descriptors. Both lookups list the
 * names in table order, let FindName pick an index, and use that index on the original table. An
 * unknown name comes back as an error that suggests near ones.
 */
#include "names.h"

#include <google/protobuf/descriptor.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "kolvi/api/commands.h"
#include "kolvi/common/near_names.h"
#include "kolvi/proto/descriptor.h"
#include "options.h"

namespace kolvi_cli {

std::vector<std::string_view> NearNames(std::string_view want,
                                        std::span<const std::string_view> candidates,
                                        size_t limit) {
  return kolvi::NearNames(want, candidates, limit);
}

std::string NearText(std::string_view want, std::span<const std::string_view> candidates) {
  return kolvi::NearText(want, candidates);
}

namespace {

// Gives an index, not the name, so that callers can reach the table entry behind it. `what` is the
// noun for the error text.
std::expected<size_t, std::string> FindName(std::string_view want,
                                            std::span<const std::string_view> names,
                                            std::string_view what) {
  // An exact match wins before case is ignored. Two names that differ only in case can thus both
  // be reached by typing them exactly; any other casing of them is ambiguous.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == want) return i;
  }
  std::string lower = Lower(want);
  std::vector<size_t> found;
  for (size_t i = 0; i < names.size(); ++i) {
    if (Lower(names[i]) == lower) found.push_back(i);
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    std::string out = fmt::format("{} {} is ambiguous in any case (", what, want);
    for (size_t i = 0; i < found.size(); ++i) out += (i ? ", " : "") + std::string(names[found[i]]);
    return std::unexpected(out + ")");
  }
  return std::unexpected(fmt::format("unknown {} {}{}", what, want, NearText(want, names)));
}

}  // namespace

// ParseCommand indexes NamedCommands with a position in this list, so the names must be neither
// sorted nor filtered.
std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  names.reserve(kolvi::api::NamedCommands().size());
  for (const auto& c : kolvi::api::NamedCommands()) names.push_back(c.name);
  return names;
}

// FindMessage relies on the position being the message's index in the file. Messages nested in
// others are not listed.
std::vector<std::string_view> MessageNames() {
  const google::protobuf::FileDescriptor* file = kolvi::proto::File_kolvi_proto();
  std::vector<std::string_view> names;
  names.reserve(static_cast<size_t>(file->message_type_count()));
  for (int i = 0; i < file->message_type_count(); ++i)
    names.push_back(file->message_type(i)->name());
  return names;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes above 127: std::tolower is undefined for a negative char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<uint32_t, std::string> ParseCommand(std::string_view text) {
  // A leading digit settles that the text is a number, and it is not tried as a name. "12x" and
  // 4294967296, one above the largest uint32, are both bad command numbers.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    if (auto n = ParseUint32(text)) return *n;
    return std::unexpected("bad command number " + std::string(text));
  }
  auto names = CommandNames();
  auto i = FindName(text, names, "command");
  if (!i) return std::unexpected(i.error());
  return kolvi::api::NamedCommands()[*i].number;
}

std::expected<const google::protobuf::Descriptor*, std::string> FindMessage(std::string_view name) {
  auto names = MessageNames();
  auto i = FindName(name, names, "message");
  if (!i) return std::unexpected(i.error());
  return kolvi::proto::File_kolvi_proto()->message_type(static_cast<int>(*i));
}

}  // namespace kolvi_cli
