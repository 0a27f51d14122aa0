/*
 * Keeps a table from command number to message descriptor and looks commands up in it. The
 * constructor enters one built-in pair, Add enters a pair given as text, and AddFile hands Add
 * each line of a file that holds one. A later pair replaces an earlier one for the same command,
 * so the order of calls decides.
 */
#include "decoders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kolvi/proto/kolvi.pb.h"
#include "names.h"

namespace kolvi_cli {

namespace {

constexpr uint32_t kStreamTypeCmd = 15234;
constexpr size_t kMaxMapFile = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Decoders::Decoders() { types_[kStreamTypeCmd] = StreamType::descriptor(); }

std::expected<void, std::string> Decoders::Add(std::string_view pair) {
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos)
    return std::unexpected("expected CMD=MESSAGE, got " + std::string(pair));
  auto cmd = ParseCommand(Trim(pair.substr(0, eq)));
  if (!cmd) return std::unexpected(cmd.error());
  auto type = FindMessage(Trim(pair.substr(eq + 1)));
  if (!type) return std::unexpected(type.error());
  // Reached only once both halves have resolved, so a bad pair leaves the table as it was.
  types_[*cmd] = *type;
  return {};
}

std::expected<void, std::string> Decoders::AddFile(const std::string& path) {
  // Non-blocking, so that a FIFO named by mistake fails instead of hanging.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so an oversized file is given up at most 4096 bytes past the limit.
    if (text.size() > kMaxMapFile) {
      ::close(fd);
      return std::unexpected(path + ": larger than 1 MiB");
    }
  }
  ::close(fd);
  size_t lineNo = 0;
  // For "a\n" start goes 0, 2, 3: the empty last line is skipped, and end + 1 then passes the size
  // and ends the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    ++lineNo;
    start = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    // Pairs from the lines before a bad one stay in the table.
    if (auto added = Add(line); !added) {
      return std::unexpected(path + ":" + std::to_string(lineNo) + ": " + added.error());
    }
  }
  return {};
}

const google::protobuf::Descriptor* Decoders::Find(uint32_t cmd) const {
  auto it = types_.find(cmd);
  return it == types_.end() ? nullptr : it->second;
}

}  // namespace kolvi_cli
