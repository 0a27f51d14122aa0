/*
 * Gathers the mapping options into an ordered list of steps while the command line is read, and
 * builds the decoders from that list afterwards. Parsing only stores the text. A map that cannot
 * be loaded or a malformed mapping therefore comes to light in Make, which stops at the first
 * error.
 */
#include "map_options.h"

#include <cstdlib>

namespace kolvi_cli {

const char* const kMapHelp =
    "Which message a command's data holds:\n"
    "  --as CMD=MESSAGE   decode every packet of CMD as MESSAGE (repeatable)\n"
    "  --as CMD:ROLE=MESSAGE\n"
    "                     only its requests, responses or notifications (ROLE)\n"
    "  --map FILE         a JSON map of commands to their messages (see kolvi(1));\n"
    "                     without it, the file that KOLVI_MAP names, if any\n"
    "  --no-guess         no guess by name: only what is given or known\n";

bool ParseMapOption(Args& args, MapOptions& options) {
  std::string value;
  if (args.Value("--map", value)) {
    // A failed value still counts as taken: the caller learns of it from args.failed(), not from
    // the result.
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

std::expected<Decoders, std::string> MapOptions::Make() const {
  Decoders decoders;
  decoders.Guess(!noGuess);
  bool anyFile = false;
  for (const auto& [isFile, value] : steps) anyFile = anyFile || isFile;
  // An empty variable counts as unset. Its file is added ahead of the steps, so an --as can still
  // override it.
  if (const char* env = std::getenv("KOLVI_MAP"); env && *env && !anyFile) {
    if (auto added = decoders.AddFile(env); !added) {
      return std::unexpected("KOLVI_MAP: " + added.error());
    }
  }
  for (const auto& [isFile, value] : steps) {
    auto added = isFile ? decoders.AddFile(value) : decoders.Add(value);
    if (!added) return std::unexpected((isFile ? "--map: " : "--as: ") + added.error());
  }
  return decoders;
}

}  // namespace kolvi_cli
