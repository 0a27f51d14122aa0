/*
 * Cuts what it reads from a descriptor into lines, keeping the unfinished rest in held_ between
 * calls. Next looks for a whole line there first, and polls and reads only when there is none. A
 * line over the limit is reported once, then dropped piece by piece until its end is found.
 */
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kolvi_cli {

LineReader::Result LineReader::Next(std::chrono::milliseconds wait) {
  while (true) {
    size_t end = held_.find('\n');
    if (end != std::string::npos) {
      std::string line = held_.substr(0, end);
      held_.erase(0, end + 1);
      if (skipping_) {
        skipping_ = false;  // the end of the line already refused
        continue;
      }
      ++number_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {Status::Line, std::move(line)};
    }
    if (held_.size() > maxLine_) {
      held_.clear();
      if (!skipping_) {
        skipping_ = true;
        ++number_;
        return {Status::TooLong, {}};
      }
    }
    if (ended_) {
      // A last line without '\n' still counts: "a\nb" gives a, then b, then End.
      if (held_.empty() || skipping_) return {Status::End, {}};
      ++number_;
      return {Status::Line, std::exchange(held_, {})};
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return {Status::Failed, {}, errno};
    // A signal is reported like a time-out, which gives the caller its turn early.
    if (ready <= 0) return {Status::Waiting, {}};
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {Status::Failed, {}, errno};
    }
    if (n == 0) ended_ = true;
    held_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kolvi_cli
