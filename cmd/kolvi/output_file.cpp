#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "output.h"

namespace kolvi_cli {

namespace {

kolvi::Error SystemError(const std::string& context, int err) {
  return kolvi::Error::Wrap(context, std::error_code(err, std::system_category()));
}

kolvi::Error Exists(const std::string& path) {
  return kolvi::Error(path + ": already exists (--force replaces it)");
}

// The path of a new temporary file beside `path`: ".NAME.XXXXXX" in its folder.
std::string TempPattern(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".XXXXXX";
}

// Moves `from` to `to` unless something stands there, atomically: no other
// process can slip a file in between a check and the move.
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails as well when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

enum class Kind { Missing, File, InPlace };

// What stands at the path, or why it is refused.
std::expected<Kind, kolvi::Error> Classify(const std::string& path) {
  if (path == "-") return Kind::InPlace;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    return std::unexpected(SystemError(path, errno));
  }
  const bool link = S_ISLNK(st.st_mode);
  if (link && ::stat(path.c_str(), &st) != 0) {
    return std::unexpected(kolvi::Error(path + ": a symbolic link to nothing; not replaced"));
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return Kind::InPlace;
  if (S_ISREG(st.st_mode) && !link) return Kind::File;
  if (S_ISREG(st.st_mode)) {
    return std::unexpected(
        kolvi::Error(path +
                     ": a symbolic link to a file; neither replaced nor written through (name the "
                     "file itself)"));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(kolvi::Error(path + ": a directory"));
  return std::unexpected(kolvi::Error(path + ": not a file, a FIFO or a character device"));
}

// Opens a FIFO or a character device for writing in place. A FIFO that nobody
// reads would hold the open for ever: refused instead.
std::expected<int, kolvi::Error> OpenInPlace(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO) return std::unexpected(kolvi::Error(path + ": a FIFO that nobody reads"));
    return std::unexpected(SystemError(path, errno));
  }
  struct stat st{};
  int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::unexpected(kolvi::Error(path + ": changed while it was opened"));
  }
  return fd;
}

}  // namespace

std::expected<void, kolvi::Error> CheckOutputPath(const std::string& path, bool replace) {
  auto kind = Classify(path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::File && !replace) return std::unexpected(Exists(path));
  return {};
}

std::expected<OutputFile, kolvi::Error> OutputFile::Create(const std::string& path, bool replace) {
  if (path.empty() || path.back() == '/')
    return std::unexpected(kolvi::Error(path + ": not a file name"));
  auto kind = Classify(path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::File && !replace) return std::unexpected(Exists(path));
  if (*kind == Kind::InPlace) {
    if (path == "-") return OutputFile(path, "", STDOUT_FILENO, false);
    auto fd = OpenInPlace(path);
    if (!fd) return std::unexpected(fd.error());
    return OutputFile(path, "", *fd, false);
  }
  std::string temp = TempPattern(path);
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL in the same folder: no link is followed
  if (fd < 0) return std::unexpected(SystemError(path, errno));
  if (::fchmod(fd, 0644) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(SystemError(path, err));
  }
  return OutputFile(path, std::move(temp), fd, replace);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      replace_(other.replace_),
      size_(other.size_) {
  other.temp_.clear();
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ >= 0 && !standardOutput()) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::expected<void, kolvi::Error> OutputFile::Write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(kolvi::Error(path_ + ": already closed"));
  if (standardOutput()) {
    size_t written = 0;
    bool ok = Out(bytes, &written);
    size_ += written;
    if (!ok) return std::unexpected(kolvi::Error("write standard output"));  // OutFailed tells why
    return {};
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError(path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<void, kolvi::Error> OutputFile::Commit() {
  if (fd_ < 0) return std::unexpected(kolvi::Error(path_ + ": already closed"));
  if (temp_.empty()) {
    // In place: a device or a FIFO keeps nothing for fsync to flush.
    int fd = std::exchange(fd_, -1);
    if (!standardOutput() && ::close(fd) != 0) return std::unexpected(SystemError(path_, errno));
    return {};
  }
  int err = 0;
  if (::fsync(fd_) != 0) err = errno;
  if (::close(std::exchange(fd_, -1)) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (replace_) {
      // rename replaces whatever entry stands at the path, a link included.
      if (::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
    } else {
      err = MoveNoReplace(temp_, path_);
    }
  }
  if (err != 0) {
    Discard();
    return std::unexpected(err == EEXIST ? Exists(path_) : SystemError(path_, err));
  }
  temp_.clear();
  return {};
}

}  // namespace kolvi_cli
