// kolvi: talks to the telescope's control service from the shell.
//
//   kolvi SUBCOMMAND [OPTIONS] [ARGS]
//
// Each subcommand is a file of its own; this table is the one place that lists
// them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exit_status.h"
#include "options.h"
#include "output.h"
#include "subcommands.h"

namespace {

using namespace kolvi_cli;

// `run` gets the words after the subcommand's name, and what it returns becomes the exit status of
// the process.
struct Subcommand {
  std::string_view name;
  std::string_view summary;
  int (*run)(SubcommandArgs args);
};

// The order here is the order in the usage text. A name also needs its row in OptionTable:
// CheckOptionWords lets the words of a subcommand it does not know pass unchecked.
constexpr Subcommand kSubcommands[] = {
    {"send", "send one request and print the answer", RunSend},
    {"watch", "print every packet as it arrives", RunWatch},
    {"session", "send requests read one a line, over one connection, and print all", RunSession},
    {"list", "list the named command numbers or the catalogue's messages", RunList},
    {"describe", "a message's fields, or a command's messages", RunDescribe},
    {"record", "record a session into a file, as a client or as a proxy", RunRecord},
    {"snapshot", "save a frame of the camera stream as a JPEG file, or a series", RunSnapshot},
    {"stream", "save the camera stream's frames as they come", RunStream},
    {"ui", "serve a local web page for the telescope", RunUi},
};

std::string Usage() {
  std::string out =
      "usage: kolvi SUBCOMMAND [OPTIONS] [ARGS]\n"
      "       kolvi SUBCOMMAND --help\n"
      "\n"
      "Talks to the telescope's control service (ws://ADDRESS:9900).\n"
      "\n"
      "Subcommands:\n";
  for (const Subcommand& s : kSubcommands) {
    // Summaries start ten columns after the name's start: "describe" gets 2 spaces, "ui" gets 8.
    // The min keeps the unsigned subtraction from wrapping, so a name of nine or more characters
    // is followed by one space.
    out += "  " + std::string(s.name) + std::string(10 - std::min<size_t>(9, s.name.size()), ' ') +
           std::string(s.summary) + "\n";
  }
  out +=
      "\n"
      "Exit status: 0 success, 1 the connection could not be opened or ended early,\n"
      "2 bad input (nothing was sent), 3 no answer in time, 130 or 143 SIGINT or\n"
      "SIGTERM cut the run short, 141 standard output is a closed pipe.\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // With argc at 0 the range is empty; skipping the program name regardless would put its start
  // past its end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Running without words is an error, so the usage goes to standard error with status 2; when
  // asked for, it goes to standard output with 0.
  if (args.empty()) {
    Err(Usage());
    return kBadInput;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Out(Usage());
    return kOk;
  }
  if (args[0] == "--version") {
    // KOLVI_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    Out("kolvi " KOLVI_VERSION "\n");
    return kOk;
  }
  // For the bash completion, which reads the options from the command it completes.
  if (args[0] == "--completion-table") {
    Out(CompletionTable());
    return kOk;
  }
  for (const Subcommand& s : kSubcommands) {
    if (args[0] != s.name) continue;
    auto words = std::span<const std::string>(args).subspan(1);
    // Options are checked before the subcommand runs, so a misspelt one is refused before any
    // connection is tried. The words are a view into `args`, which outlives the call.
    if (auto bad = CheckOptionWords(s.name, words)) {
      return Fail(kBadInput, std::string(s.name) + ": " + *bad);
    }
    return s.run(words);
  }
  Err("kolvi: unknown subcommand " + args[0] + "\n\n" + Usage());
  return kBadInput;
}
