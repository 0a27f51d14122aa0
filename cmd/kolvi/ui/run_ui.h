#pragma once
#include "subcommands.h"

namespace kolvi_cli::ui {

// The whole of `kolvi ui`; returns the exit status.
int RunUi(SubcommandArgs words);

}  // namespace kolvi_cli::ui
