#pragma once
// A process's descriptor table filled on purpose, for what has to fail softly
// when every descriptor is taken (EMFILE), and the helpers of the child process
// such a case runs in (the table is the whole process's).

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// UBSan's check of a virtual call's type (in the address-sanitizer build, which
// has UBSan too) first tests that the vtable is readable by writing it into a
// pipe: with the table full the pipe fails, and every virtual call is reported as
// one on an object of the wrong type. That build skips the full-table cases.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFullTableBreaksUbsan = true;
#else
inline constexpr bool kFullTableBreaksUbsan = false;
#endif
#define KOLVI_SKIP_IF_FULL_TABLE_BREAKS_UBSAN()                                             \
  do {                                                                                      \
    if (testing_support::kFullTableBreaksUbsan) {                                           \
      GTEST_SKIP() << "UBSan's vptr check needs a free descriptor (a pipe) to test memory"; \
    }                                                                                       \
  } while (false)

// Fills the table but `spare` entries: the soft limit is lowered to just above
// the highest descriptor open, so that a few dozen dups fill it. Release (or the
// destructor) gives them back; the lowered limit stays, and what was open fits.
class FullTable {
 public:
  explicit FullTable(int spare) {
    int highest = -1;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
      }
      ::closedir(dir);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(highest) + 33);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    fds_.push_back(null);
    while (true) {
      int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      fds_.push_back(fd);
    }
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~FullTable() { Release(); }
  FullTable(const FullTable&) = delete;
  FullTable& operator=(const FullTable&) = delete;

  // Whether the table was filled (then `spare` entries were freed again).
  bool full() const { return full_; }

  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  bool full_ = false;
};

// In a child process: the case's failure, told on standard error.
[[noreturn]] inline void ChildFails(const std::string& why) {
  std::fprintf(stderr, "CASE FAILED: %s\n", why.c_str());
  std::_Exit(1);
}

// In a child process: ends it if the case is not over within `bound`, so that a
// hang fails the case rather than stopping the run.
inline void ChildWatchdog(std::chrono::seconds bound) {
  std::thread([bound] {
    std::this_thread::sleep_for(bound);
    std::fprintf(stderr, "CASE FAILED: still running after %llds\n",
                 static_cast<long long>(bound.count()));
    std::_Exit(2);
  }).detach();
}

}  // namespace testing_support
