#pragma once
// telescope-sim --load: the command line of the load peer.

#include <cstdio>

namespace sim {

// Usage lines for the simulator's --help.
void LoadUsage(std::FILE* to);

// Runs the load peer with the simulator's arguments; returns the exit status.
int LoadMain(int argc, char** argv);

}  // namespace sim
