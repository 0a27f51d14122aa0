#pragma once
// The recording file: created without following a symbolic link, never over an
// existing file unless asked, mode 0600 (it holds the session's bytes, secrets
// included), and written one whole line per write so that an interrupted
// recording ends with its last complete line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/api/messages.h"
#include "kolvi/common/error.h"
#include "kolvi/proto/text_form.h"
#include "kolvi/record/format.h"

namespace kolvi::record {

class RecordingFile {
 public:
  // "-" is standard output. Creates the file: O_EXCL and O_NOFOLLOW, so an existing file or a link
  // at the path is refused; with `replace`, a new file beside it is renamed over it, so whatever
  // stood there is replaced, never written through.
  static std::expected<RecordingFile, Error> Create(const std::string& path, bool replace);

  RecordingFile(RecordingFile&& other) noexcept;
  RecordingFile& operator=(RecordingFile&&) = delete;
  ~RecordingFile();

  // Writes the header; the start of the recording's clock is now.
  std::expected<void, Error> WriteHeader(std::string_view address, std::string_view mode,
                                         std::string_view listen);

  // Writes the line of one message.
  std::expected<void, Error> WriteMessage(std::string_view raw, bool text, recording::Direction dir,
                                          const api::MessageMap& decoders, proto::Secrets secrets,
                                          bool emitDefaults = false);

  // Writes a gap's line: the link was down for `down`, lost for `cause`.
  std::expected<void, Error> WriteGap(std::string_view cause,
                                      std::chrono::steady_clock::duration down,
                                      std::string_view client = "");

  uint64_t messages() const { return messages_; }
  uint64_t gaps() const { return gaps_; }
  std::chrono::steady_clock::duration downInAll() const { return downInAll_; }
  uint64_t packets() const { return packets_; }
  // The path, or "standard output".
  const std::string& path() const { return path_; }

 private:
  RecordingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::expected<void, Error> writeLine(std::string line);

  std::string path_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  uint64_t messages_ = 0;
  uint64_t packets_ = 0;
  uint64_t gaps_ = 0;
  std::chrono::steady_clock::duration downInAll_{};
};

}  // namespace kolvi::record
