// A stand-alone entry to `kolvi record` for the tests, until the kolvi command
// carries it as a subcommand.
#include <string>
#include <vector>

#include "run_record.h"

int main(int argc, char** argv) {
  return kolvi::record::RunRecord(std::vector<std::string>(argv + 1, argv + argc));
}
