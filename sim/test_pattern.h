#pragma once
// JPEG frames of a generated test pattern (colour bars with a moving block), made
// once at start-up so that the stream serves real JPEG images.

#include <string>
#include <vector>

namespace sim {

// `count` frames of width x height pixels; frame i differs from frame i+1.
std::vector<std::string> MakeTestPattern(int width, int height, int count);

}  // namespace sim
