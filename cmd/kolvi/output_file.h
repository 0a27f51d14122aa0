#pragma once
// A file that appears at its path only whole: written under a temporary name in
// the same folder and renamed into place at the end, so that no reader ever
// sees half of it and a run that fails leaves nothing behind. An existing file
// (or a symbolic link, or anything) at the path is refused unless asked to
// replace it; then the new file is renamed over the entry, which is replaced,
// never written through.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"

namespace kolvi_cli {

class OutputFile {
 public:
  // Creates the temporary file; fails at once when something stands at `path`
  // and not `replace` (and is checked again by Commit, without a race).
  static std::expected<OutputFile, kolvi::Error> Create(const std::string& path, bool replace);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Removes the temporary file unless it was committed.
  ~OutputFile();

  std::expected<void, kolvi::Error> Write(std::string_view bytes);
  // Flushes the file to the disk and moves it to its path.
  std::expected<void, kolvi::Error> Commit();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  OutputFile(std::string path, std::string temp, int fd, bool replace)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), replace_(replace) {}
  void Discard();

  std::string path_, temp_;
  int fd_ = -1;
  bool replace_ = false;
  uint64_t size_ = 0;
};

// "PATH: already exists (--force replaces it)" when anything stands at the path.
std::expected<void, kolvi::Error> RefuseExisting(const std::string& path);

}  // namespace kolvi_cli
