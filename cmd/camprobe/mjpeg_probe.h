#pragma once
// The HTTP MJPEG probe: one GET of http://ADDRESS:8092/secondstream, the status
// and Content-Type printed, and exactly one read of the body examined.

#include <chrono>
#include <string>

#include "first_read.h"

namespace camprobe {

inline constexpr unsigned short kMjpegPort = 8092;
inline constexpr const char* kMjpegPath = "/secondstream";
// Bounds for connecting, for the response header and for the body read, so that a
// stalled server cannot hang the run.
inline constexpr std::chrono::seconds kHttpTimeout{10};

// `urlHost` is the address as it stands in a URL (IPv6 in brackets).
void ProbeMjpeg(const std::string& urlHost, const std::string& outputPath, const Sink& print);

}  // namespace camprobe
