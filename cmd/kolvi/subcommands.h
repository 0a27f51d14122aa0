#pragma once
// The subcommands of kolvi. Each lives in a file of its own (NAME.cpp), takes the
// words after its name and returns the exit status; main.cpp lists them in its
// table, one line each.

#include <span>
#include <string>

namespace kolvi_cli {

using SubcommandArgs = std::span<const std::string>;

int RunSend(SubcommandArgs args);
int RunWatch(SubcommandArgs args);
int RunList(SubcommandArgs args);
int RunRecord(SubcommandArgs args);

}  // namespace kolvi_cli
