/*
 * Searches one buffer for the JPEG start bytes, then either writes everything from the marker on
 * to disk or prints a hexadecimal dump. Each outcome, a failed save included, is reported as text
 * through the caller's sink, so nothing is returned.
 */
#include "first_read.h"

#include <fmt/core.h>

#include "jpeg_file.h"

namespace camprobe {

std::optional<size_t> FindJpegMarker(std::string_view bytes) {
  // Written as a sum because size() - 3 would wrap round for inputs shorter than three bytes.
  for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
    if (bytes[i] == '\xFF' && bytes[i + 1] == '\xD8' && bytes[i + 2] == '\xFF') return i;
  }
  return std::nullopt;
}

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative indexes: 0xFF gives 15 twice,
  // "ff".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace

void ExamineFirstRead(std::string_view bytes, const std::string& outputPath, const Sink& print) {
  print(fmt::format("  Read {} bytes\n", bytes.size()));
  if (auto offset = FindJpegMarker(bytes)) {
    print(fmt::format("  \u2705 JPEG marker found at offset {}!\n", *offset));
    if (auto saved = SaveFile(outputPath, bytes.substr(*offset)); !saved) {
      print(fmt::format("  Could not save JPEG to {}: {}\n", outputPath, saved.error().message()));
    } else {
      print(fmt::format("  Saved partial JPEG to {}\n", outputPath));
    }
    return;
  }
  print(fmt::format("  No JPEG marker. Hex: {}\n", Hex(bytes.substr(0, kHexShown))));
}

}  // namespace camprobe
