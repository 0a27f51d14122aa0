#pragma once
// Standard output without a buffer: each call writes its whole text at once, so the
// lines of the main flow and of the notification printer never mix within a line.

#include <fmt/core.h>

#include <string_view>

namespace camprobe {

void Print(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace camprobe
