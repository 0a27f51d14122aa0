#pragma once
// Lines on standard output and error, written whole.

#include <fmt/core.h>

#include <string_view>

namespace kolvi_cli {

// Writes the text to standard output; false when that failed.
bool Out(std::string_view text);
void Err(std::string_view text);

// "kolvi: MESSAGE" on standard error, and `status` back for a return.
int Fail(int status, std::string_view message);

template <typename... Args>
bool Outf(fmt::format_string<Args...> format, Args&&... args) {
  return Out(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kolvi_cli
