#pragma once
// A few known names close to one that is not known, for the errors that refuse a
// name ("unknown command CmdWideOpenCamra (near: CmdWideOpenCamera, ...)"): the
// commands' names, messages' names and fields' names all go through here, so
// that every such error suggests the same way.

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolvi {

// The ASCII letters of `s` in lower case, as names are compared in any case.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace near_detail {

inline size_t EditDistance(std::string_view a, std::string_view b) {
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

}  // namespace near_detail

// At most `limit` candidates close to `want`: those that contain it or that it
// contains (ignoring case) first, then those a few edits away; ties in name
// order, so that the list is the same every time.
inline std::vector<std::string_view> NearNames(std::string_view want,
                                               std::span<const std::string_view> candidates,
                                               size_t limit = 5) {
  std::string w = LowerAscii(want);
  struct Scored {
    size_t score;
    std::string_view name;
  };
  std::vector<Scored> scored;
  for (std::string_view c : candidates) {
    std::string l = LowerAscii(c);
    if (!w.empty() && (l.find(w) != std::string::npos || w.find(l) != std::string::npos)) {
      scored.push_back({0, c});
      continue;
    }
    size_t d = near_detail::EditDistance(w, l);
    if (d <= std::max<size_t>(2, w.size() / 4)) scored.push_back({d, c});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score < b.score : a.name < b.name;
  });
  std::vector<std::string_view> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(scored[i].name);
  return out;
}

// " (near: A, B)" to follow an error's text, or "" when nothing is near.
inline std::string NearText(std::string_view want, std::span<const std::string_view> candidates) {
  auto near = NearNames(want, candidates);
  if (near.empty()) return {};
  std::string out = " (near: ";
  for (size_t i = 0; i < near.size(); ++i) {
    if (i) out += ", ";
    out += near[i];
  }
  return out + ")";
}

}  // namespace kolvi
