/*
 * Turns each message or link gap into one line of text and appends it to a descriptor that the
 * RecordingFile owns. Create picks that descriptor, WriteHeader starts the clock, and later lines
 * carry their offset from that start, so the header has to come first. The line writers all end in
 * writeLine, and the counters change only after it succeeds, so they count lines that were written
 * in full.
 */
#include "recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kolvi/proto/codec.h"
#include "packet_output.h"

namespace kolvi::record {

namespace {

Error SystemError(const std::string& context, int err) {
  return Error::Wrap(context, std::error_code(err, std::system_category()));
}

}  // namespace

std::expected<RecordingFile, Error> RecordingFile::Create(const std::string& path, bool replace) {
  if (path == "-") {
    // Duplicates standard output to the lowest free descriptor from 3 up, so the destructor closes
    // the copy and descriptor 1 stays open.
    int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(SystemError("standard output", errno));
    return RecordingFile("standard output", fd);
  }
  if (!replace) {
    // With O_EXCL a symbolic link at the path, even a dangling one, also gives EEXIST and so the
    // same message.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return RecordingFile(path, fd);
    if (errno == EEXIST) {
      return std::unexpected(Error(path + ": already exists (--force replaces it)"));
    }
    return std::unexpected(SystemError(path, errno));
  }
  // Being in the same directory keeps the rename within one file system; mkostemp overwrites the
  // X's in place.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL in the same directory: no link followed
  if (fd < 0) return std::unexpected(SystemError(path, errno));
  // mkstemp makes it 0600 already; said again so that the mode does not rest on it.
  if (::fchmod(fd, 0600) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first because close and unlink may change errno.
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(SystemError(path, err));
  }
  return RecordingFile(path, fd);
}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      start_(other.start_),
      messages_(other.messages_),
      packets_(other.packets_),
      gaps_(other.gaps_),
      downInAll_(other.downInAll_) {}

RecordingFile::~RecordingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> RecordingFile::WriteHeader(std::string_view address,
                                                      std::string_view mode,
                                                      std::string_view listen) {
  start_ = std::chrono::steady_clock::now();
  return writeLine(recording::HeaderLine(address, mode, listen, std::chrono::system_clock::now()));
}

std::expected<void, Error> RecordingFile::WriteMessage(std::string_view raw, bool text,
                                                       recording::Direction dir,
                                                       const api::MessageMap& decoders,
                                                       proto::Secrets secrets, bool emitDefaults) {
  // The offset uses the steady clock, which a change of the system time cannot move; the time of
  // day comes from the system clock.
  auto since = std::chrono::steady_clock::now() - start_;
  auto now = std::chrono::system_clock::now();
  // A packet's line begins with its object exactly as `kolvi watch --json` prints it.
  WsPacket packet;
  // A message that does not decode is still recorded, with the error's text. Of three messages
  // with one undecodable, messages_ grows by 3 and packets_ by 2.
  auto decoded = proto::Decode(raw, packet);
  std::string common, error;
  if (decoded) {
    common = kolvi_cli::PacketJson(
        packet, "\"time\":" + kolvi_cli::JsonString(kolvi_cli::LocalTime(now, true)) + ",",
        decoders, secrets, emitDefaults);
  } else {
    error = decoded.error().message();
  }
  std::string line = recording::MessageLine(common, error, raw, text, dir, since, now);
  if (auto ok = writeLine(std::move(line)); !ok) return ok;
  ++messages_;
  if (decoded) ++packets_;
  return {};
}

std::expected<void, Error> RecordingFile::WriteGap(std::string_view cause,
                                                   std::chrono::steady_clock::duration down,
                                                   std::string_view client) {
  auto line = recording::GapLine(cause, down, client, std::chrono::steady_clock::now() - start_,
                                 std::chrono::system_clock::now());
  if (auto ok = writeLine(std::move(line)); !ok) return ok;
  // A gap leaves messages_ alone, so it does not use up Recorder's count limit.
  ++gaps_;
  downInAll_ += down;
  return {};
}

std::expected<void, Error> RecordingFile::writeLine(std::string line) {
  line.push_back('\n');
  // One write call for the whole line: nothing is buffered in the process, so
  // every line that was written is in the file when the recorder is killed.
  std::string_view rest = line;
  // A write may take only part: if 60 of 100 bytes go, the next pass sends the other 40. EINTR
  // means nothing was taken, so the same bytes are tried again.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("write " + path_, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace kolvi::record
