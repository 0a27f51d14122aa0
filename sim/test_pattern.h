#pragma once
// JPEG frames of a generated test pattern: colour bars, a block that moves across
// them over eight frames, and the frame's number drawn in blocks at the top left,
// so that no two frames of a stream are alike and a client can tell them apart.

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Frame `index` of the pattern, width x height pixels.
std::string MakeFrame(int width, int height, uint64_t index);

// Frames 0 to count - 1.
std::vector<std::string> MakeTestPattern(int width, int height, int count);

// The still image: one small frame of the pattern, so that a response carrying it
// whole fits the probe's one read.
inline std::string MakeSnapshot() { return MakeFrame(64, 48, 0); }

}  // namespace sim
