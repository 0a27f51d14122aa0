/*
 * Turns the command and message names a user types into numbers and descriptors. Both lookups
 * build a list of names, find an index in it and use that index on the table the list was made
 * from, so list and table must keep the same order. A name that is not found goes through a
 * similarity search, whose results end up in the error text.
 */
#include "names.h"

#include <google/protobuf/descriptor.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "kolvi/api/commands.h"
#include "kolvi/proto/descriptor.h"
#include "options.h"

namespace kolvi_cli {

namespace {

// Levenshtein distance kept in a single row: after round i, row[j] is the distance between the
// first i characters of a and the first j of b. diagonal saves the previous round's row[j - 1]
// before it is overwritten. For "cat" and "cut" the row goes 0 1 2 3, 1 0 1 2, 2 1 1 2, 3 2 2 1,
// giving 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string Suggest(std::string_view want, std::span<const std::string_view> candidates) {
  auto near = NearNames(want, candidates);
  if (near.empty()) return {};
  std::string out = " (near: ";
  for (size_t i = 0; i < near.size(); ++i) {
    if (i) out += ", ";
    out += near[i];
  }
  return out + ")";
}

}  // namespace

std::vector<std::string_view> NearNames(std::string_view want,
                                        std::span<const std::string_view> candidates,
                                        size_t limit) {
  std::string w = Lower(want);
  struct Scored {
    size_t score;
    std::string_view name;
  };
  std::vector<Scored> scored;
  for (std::string_view c : candidates) {
    std::string l = Lower(c);
    // An empty string is found in every string, so without the first test an empty want would
    // match all candidates.
    if (!w.empty() && (l.find(w) != std::string::npos || w.find(l) != std::string::npos)) {
      scored.push_back({0, c});
      continue;
    }
    size_t d = EditDistance(w, l);
    // The allowance grows with the length: 2 edits below 12 characters, 3 from 12, 4 from 16.
    if (d <= std::max<size_t>(2, w.size() / 4)) scored.push_back({d, c});
  }
  // Ties in name order, so that the list is the same every time.
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score < b.score : a.name < b.name;
  });
  // The results are views into the candidates' own storage, which must outlive them.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(scored[i].name);
  return out;
}

namespace {

// An exact match wins outright, so names that differ only in case stay reachable. Otherwise a
// match in any case counts only if it is the sole one; several are an error that lists them.
std::expected<size_t, std::string> FindName(std::string_view want,
                                            std::span<const std::string_view> names,
                                            std::string_view what) {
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
  return std::unexpected(fmt::format("unknown {} {}{}", what, want, Suggest(want, names)));
}

}  // namespace

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  names.reserve(kolvi::api::NamedCommands().size());
  for (const auto& c : kolvi::api::NamedCommands()) names.push_back(c.name);
  return names;
}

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
  // tolower is undefined for negative values other than EOF, which a plain char can hold; hence
  // the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<uint32_t, std::string> ParseCommand(std::string_view text) {
  // A leading digit settles that this is a number: "12x" is refused as one and never looked up as
  // a name.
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
