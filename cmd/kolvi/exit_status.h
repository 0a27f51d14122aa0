#pragma once
// The exit statuses that every subcommand shares.

namespace kolvi_cli {

inline constexpr int kOk = 0;
inline constexpr int kConnectionFailed = 1;  // not opened, or ended early
inline constexpr int kBadInput = 2;          // refused before anything was sent
inline constexpr int kTimedOut = 3;          // no answer within --timeout

}  // namespace kolvi_cli
