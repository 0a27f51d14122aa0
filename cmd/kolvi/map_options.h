#pragma once
// The options that say which message a command's packets hold: --map FILE,
// --as CMD[:ROLE]=MESSAGE and --no-guess, and KOLVI_MAP, the map file used when
// no --map is given. They are applied in the order given, a later one replacing
// an earlier one for the same command and role.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "kolvi/api/messages.h"

namespace kolvi_cli {

struct MapOptions {
  std::vector<std::pair<bool, std::string>> steps;  // (is a file, the file or the --as text)
  bool noGuess = false;

  // The map; an error names the option ("--map: FILE: ...").
  std::expected<kolvi::api::MessageMap, std::string> Make() const;
};

// Takes the next word when it is one of these options.
bool ParseMapOption(Args& args, MapOptions& options);

extern const char* const kMapHelp;

}  // namespace kolvi_cli
