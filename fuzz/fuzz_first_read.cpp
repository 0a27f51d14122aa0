// Fuzzes the probe's handling of its one body read (ExamineFirstRead) against a
// plain reference: the exact lines printed, one whole line per print call, the
// marker's offset, and the saved file's bytes and mode. The file goes to a folder
// of this process's own, never to the probe's shared output path.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "first_read.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

struct OutputDir {
  OutputDir() {
    std::string tmpl = (fs::temp_directory_path() / "fuzz_first_read-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    file = (dir / "mjpeg_test.jpg").string();
  }
  ~OutputDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string file;
};

const OutputDir& Output() {
  static OutputDir out;
  return out;
}

// The reference: the first FF D8 FF anywhere in the read, the last three bytes
// included.
std::optional<size_t> ReferenceMarker(std::string_view bytes) {
  size_t at = bytes.find("\xFF\xD8\xFF");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string ReferenceLines(std::string_view bytes, const std::string& path) {
  std::string out = "  Read " + std::to_string(bytes.size()) + " bytes\n";
  if (auto at = ReferenceMarker(bytes)) {
    out += "  \xE2\x9C\x85 JPEG marker found at offset " + std::to_string(*at) + "!\n";
    out += "  Saved partial JPEG to " + path + "\n";
    return out;
  }
  out += "  No JPEG marker. Hex: ";
  for (size_t i = 0; i < bytes.size() && i < 100; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
    out += hex;
  }
  out += "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OutputDir& out = Output();
  std::error_code ec;
  fs::remove(out.file, ec);

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string printed;
  camprobe::ExamineFirstRead(bytes, out.file, [&](std::string_view text) {
    // Each call is one whole line, so lines of concurrent printers never mix.
    FUZZ_CHECK(text.ends_with('\n'));
    FUZZ_CHECK(text.find('\n') == text.size() - 1);
    printed += text;
  });
  FUZZ_CHECK(printed == ReferenceLines(bytes, out.file));

  // Only the output file itself may be left in the folder, and only after a marker.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(out.dir)) left.push_back(entry.path());
  auto at = ReferenceMarker(bytes);
  if (!at) {
    FUZZ_CHECK(left.empty());
    return 0;
  }
  FUZZ_CHECK(left.size() == 1 && left[0] == out.file);
  struct stat st{};
  FUZZ_CHECK(::lstat(out.file.c_str(), &st) == 0);
  FUZZ_CHECK(S_ISREG(st.st_mode));
  FUZZ_CHECK((st.st_mode & 07777) == 0644);
  std::ifstream in(out.file, std::ios::binary);
  std::string saved{std::istreambuf_iterator<char>(in), {}};
  FUZZ_CHECK(saved == bytes.substr(*at));
  return 0;
}
