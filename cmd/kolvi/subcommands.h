#pragma once
// The subcommands of kolvi. Each lives in a file of its own (NAME.cpp), takes the
// words after its name and returns the exit status; main.cpp lists them in its
// table, one line each.

#include <span>
#include <string>

namespace kolvi_cli {

using SubcommandArgs = std::span<const std::string>;

int RunSend(SubcommandArgs words);
int RunWatch(SubcommandArgs words);
int RunList(SubcommandArgs words);
int RunDescribe(SubcommandArgs words);
int RunRecord(SubcommandArgs words);
int RunSession(SubcommandArgs words);
int RunSnapshot(SubcommandArgs words);
int RunStream(SubcommandArgs words);
int RunUi(SubcommandArgs words);

}  // namespace kolvi_cli
