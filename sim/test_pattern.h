#pragma once
// JPEG frames of a generated test pattern (colour bars with a moving block), made
// once at start-up so that the stream serves real JPEG images.

#include <string>
#include <vector>

namespace sim {

// `count` frames of width x height pixels; frame i differs from frame i+1.
std::vector<std::string> MakeTestPattern(int width, int height, int count);

// The still image: one small frame of the pattern, so that a response carrying it
// whole fits the probe's one read.
inline std::string MakeSnapshot() { return MakeTestPattern(64, 48, 1).front(); }

}  // namespace sim
