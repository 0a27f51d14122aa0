#pragma once
// What the probe does with the bytes of its one body read: look for the JPEG start
// marker, save the bytes from it on, or show the first bytes in hexadecimal.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace camprobe {

using Sink = std::function<void(std::string_view)>;

inline constexpr size_t kReadBufferSize = 8192;
inline constexpr size_t kHexShown = 100;

// Offset of the first FF D8 FF in the bytes; every start position that leaves room
// for the three bytes is examined, the last one included.
std::optional<size_t> FindJpegMarker(std::string_view bytes);

// Prints "  Read N bytes", then either reports the marker and saves the bytes from
// it to `outputPath`, or prints the first 100 bytes in hexadecimal.
void ExamineFirstRead(std::string_view bytes, const std::string& outputPath, const Sink& print);

}  // namespace camprobe
