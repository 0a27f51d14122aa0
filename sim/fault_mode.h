#pragma once
// telescope-sim --faults: the command line of the flaky telescope.

#include <cstdio>
#include <string_view>

namespace sim {

// Usage lines for the simulator's --help.
void FaultUsage(std::FILE* to);

// True for the options that only go with --faults.
bool IsFaultOption(std::string_view arg);

// Runs the flaky telescope with the simulator's arguments; returns the exit status.
int FaultMain(int argc, char** argv);

}  // namespace sim
