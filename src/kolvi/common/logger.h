#pragma once
// Debug lines on standard error, each prefixed with the local date and time
// ("2026/12/20 05:19:50 ") and written with one write call so lines never interleave.

#include <fmt/core.h>

#include <string_view>

namespace kolvi::log {

// Writes one line (a newline is added) with the date-and-time prefix.
void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kolvi::log
