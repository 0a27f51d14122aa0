/*
 * Gathers the options that tie commands to messages while the command line is read, and turns them
 * into a map afterwards. ParseMapOption only records the steps in their order; Make then loads
 * files and adds mappings, so nothing is opened until the caller asks for the map.
 */
#include "map_options.h"

namespace kolvi_cli {

const char* const kMapHelp =
    "Which message a command's data holds:\n"
    "  --as CMD=MESSAGE   decode every packet of CMD as MESSAGE (repeatable)\n"
    "  --as CMD:ROLE=MESSAGE\n"
    "                     only its requests, responses or notifications (ROLE)\n"
    "  --map FILE         a JSON map of commands to their messages (see kolvi(1));\n"
    "                     without it, the file that KOLVI_MAP names, if any\n"
    "  --no-guess         no guess by name: only what is given or known\n";

// True means the word was taken, even when its value was missing. No step is recorded then, and
// the caller finds the error in args.
bool ParseMapOption(Args& args, MapOptions& options) {
  std::string value;
  if (args.Value("--map", value)) {
    if (!args.failed()) options.steps.emplace_back(true, value);
    return true;
  }
  if (args.Value("--as", value)) {
    if (!args.failed()) options.steps.emplace_back(false, value);
    return true;
  }
  if (args.Flag("--no-guess")) {
    options.noGuess = true;
    return true;
  }
  return false;
}

std::expected<kolvi::api::MessageMap, std::string> MapOptions::Make() const {
  kolvi::api::MessageMap map;
  map.Guess(!noGuess);
  bool anyFile = false;
  // This needs a pass of its own, since a --map may come after an --as. The environment's file has
  // to be added first for the steps to override it.
  for (const auto& [isFile, value] : steps) anyFile = anyFile || isFile;
  // A --map replaces KOLVI_MAP's file; --as only adds to it.
  if (!anyFile) {
    if (auto added = map.AddFileFromEnvironment(); !added) {
      return std::unexpected(added.error().message());
    }
  }
  for (const auto& [isFile, value] : steps) {
    auto added = isFile ? map.AddFile(value) : map.Add(value);
    if (!added) return std::unexpected((isFile ? "--map: " : "--as: ") + added.error().message());
  }
  return map;
}

}  // namespace kolvi_cli
