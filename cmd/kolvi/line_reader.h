#pragma once
// The lines of a file or of standard input, one at a time, each waited for at
// most a given time, so that the caller can print what arrives meanwhile. A line
// longer than the limit is not kept: it is reported, and reading goes on after
// its end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kolvi_cli {

class LineReader {
 public:
  explicit LineReader(int fd, size_t maxLine = size_t{1024} * 1024) : fd_(fd), maxLine_(maxLine) {}

  enum class Status { Line, Waiting, End, TooLong, Failed };
  struct Result {
    Status status;
    std::string line;  // Line: without its line end
    int error = 0;     // Failed: errno
  };
  Result Next(std::chrono::milliseconds wait);

  // The number of the line last returned (or refused), from 1.
  uint64_t number() const { return number_; }

 private:
  int fd_;
  size_t maxLine_;
  std::string held_;
  bool ended_ = false;
  bool skipping_ = false;  // in a line too long, up to its end
  uint64_t number_ = 0;
};

}  // namespace kolvi_cli
