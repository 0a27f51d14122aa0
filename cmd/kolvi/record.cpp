// kolvi record: the subcommand's entry in the table; the recorder is in record/.
#include <string>
#include <vector>

#include "record/run_record.h"
#include "subcommands.h"

namespace kolvi_cli {

int RunRecord(SubcommandArgs args) {
  return kolvi::record::RunRecord(std::vector<std::string>(args.begin(), args.end()));
}

}  // namespace kolvi_cli
