// kolvi ui: the subcommand's entry in the table; the server is in ui/.
#include "run_ui.h"
#include "subcommands.h"

namespace kolvi_cli {

int RunUi(SubcommandArgs args) { return ui::RunUi(args); }

}  // namespace kolvi_cli
