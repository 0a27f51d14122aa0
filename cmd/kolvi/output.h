#pragma once
// Lines on standard output and error, written whole.

#include <fmt/core.h>

#include <cstddef>
#include <string_view>

namespace kolvi_cli {

// Writes the text to standard output; false when that failed (then OutFailed
// says how the run ends). `written`, when given, counts the bytes that went out.
bool Out(std::string_view text, size_t* written = nullptr);
void Err(std::string_view text);

// The end of a run whose standard output failed: "kolvi SUBCOMMAND: write
// standard output: CAUSE" on standard error and 1; a closed pipe ends it
// quietly with 141, the status SIGPIPE gives when it is not ignored.
int OutFailed(std::string_view subcommand);
// True when the last failure of standard output was a closed pipe.
bool OutPipeClosed();

// "kolvi: MESSAGE" on standard error, and `status` back for a return.
int Fail(int status, std::string_view message);

template <typename... Args>
bool Outf(fmt::format_string<Args...> format, Args&&... args) {
  return Out(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kolvi_cli
