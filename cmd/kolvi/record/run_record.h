#pragma once
// `kolvi record`: its entry point.

#include <string>
#include <vector>

namespace kolvi::record {

// Runs `kolvi record` with the arguments that follow "record"; returns the exit
// status: 0 after a recording, 1 when the file, the connection or the listening
// socket cannot be opened, 2 on a bad argument.
int RunRecord(const std::vector<std::string>& args);

}  // namespace kolvi::record
