#include "jpeg_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace camprobe {

namespace {

std::unexpected<kolvi::Error> SystemError(int err) {
  std::error_code code(err, std::system_category());
  return std::unexpected(kolvi::Error(code.message(), code));
}

}  // namespace

std::expected<void, kolvi::Error> SaveFile(const std::string& path, std::string_view bytes) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // O_EXCL in the same directory: no link is followed
  if (fd < 0) return SystemError(errno);

  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return SystemError(err);
  };
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return SystemError(err);
  }
  // rename replaces whatever entry stands at the path, a link included, atomically.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return SystemError(err);
  }
  return {};
}

}  // namespace camprobe
