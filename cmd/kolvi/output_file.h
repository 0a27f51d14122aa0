#pragma once
// Where a subcommand's file goes, by what stands at its path:
// - nothing: a new file, written under a temporary name in the same folder and
//   renamed into place whole, so that no reader ever sees half of it and a run
//   that fails leaves nothing behind;
// - a regular file: refused, unless asked to replace it; then the new file is
//   renamed over it the same way;
// - "-", a FIFO or a character device (or a symbolic link to either): written
//   in place as the bytes come; there is no file there to replace, and a rename
//   would put a file in the place of the device or of the link;
// - anything else, a symbolic link to a regular file among them, is refused
//   even when asked to replace: replacing the link would break it, and writing
//   through it would change a file the path does not name.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"

namespace kolvi_cli {

class OutputFile {
 public:
  // Opens the temporary file (or the device, or standard output); fails at once
  // when the path is refused (a file there is checked again by Commit, without
  // a race).
  static std::expected<OutputFile, kolvi::Error> Create(const std::string& path, bool replace);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Removes the temporary file unless it was committed.
  ~OutputFile();

  std::expected<void, kolvi::Error> Write(std::string_view bytes);
  // Flushes the file to the disk and moves it to its path; written in place,
  // only closes it.
  std::expected<void, kolvi::Error> Commit();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // True for standard output.
  bool standardOutput() const { return path_ == "-"; }

 private:
  OutputFile(std::string path, std::string temp, int fd, bool replace)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), replace_(replace) {}
  void Discard();
  // The path as messages name it.
  std::string Name() const { return standardOutput() ? "write standard output" : path_; }

  std::string path_, temp_;  // no temporary: written in place
  int fd_ = -1;
  bool replace_ = false;
  uint64_t size_ = 0;
};

// Why the path would be refused (see above), checked before anything is read:
// "PATH: already exists (--force replaces it)" for a file when not `replace`.
std::expected<void, kolvi::Error> CheckOutputPath(const std::string& path, bool replace);

}  // namespace kolvi_cli
