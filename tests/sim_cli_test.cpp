// The simulator's command line: the help text documents every option and every
// scenario of the table, and bad arguments are refused before anything listens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario.h"
#include "support/process.h"

namespace {

using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SimulatorPath;

TEST(SimulatorCommandLine, HelpDocumentsEveryOptionAndEveryScenario) {
  RunResult r = RunCommand({SimulatorPath(), "--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  for (const char* option : {"--addr ADDRESS", "--scenario NAME", "--mute", "-h, --help"}) {
    // The newline, two spaces and closing space tie the match to the start of a help line, so a
    // mention within a sentence does not count.
    EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
  for (const sim::Scenario& s : sim::Scenarios()) {
    std::string name(s.name), description(s.description);
    size_t at = r.out.find("\n  " + name + " ");
    // Must stop the test, since at + 1 would wrap round to 0 when nothing was found.
    ASSERT_NE(at, std::string::npos) << name << "\n" << r.out;
    size_t end = r.out.find('\n', at + 1);
    // at is the newline before the entry, so the line starts at at + 1. Padding after the name may
    // vary, but the line must end with the whole description.
    EXPECT_TRUE(r.out.substr(at + 1, end - at - 1).ends_with("  " + description)) << name;
  }
}

TEST(SimulatorCommandLine, BadArgumentsExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string errStart;
  };
  // A text ending in a newline is the full first line of the error. One ending in a space is
  // followed by more, which is not compared. 100001 is the first rate above the limit.
  const Case cases[] = {
      {{"--addr"}, "telescope-sim: --addr needs a value\n"},
      {{"--addr", "127.0.14.9", "--scenario"}, "telescope-sim: --scenario needs a value\n"},
      {{"--port", "1"}, "telescope-sim: unknown argument --port\n"},
      {{"--scenario", "no-such"}, "telescope-sim: unknown scenario no-such\n"},
      {{"--addr", "telescope.local"}, "telescope-sim: telescope.local is not an IP address\n"},
      // A rate of 0 has no period (a division by zero); the peer paces at most 100 kHz.
      {{"--load", "--addr", "127.0.14.9", "--rate", "0"}, "telescope-sim: bad load argument 0 "},
      {{"--load", "--addr", "127.0.14.9", "--rate", "100001"},
       "telescope-sim: bad load argument 100001 "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{SimulatorPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunCommand(argv);
    EXPECT_EQ(r.exitStatus, 2) << c.errStart;
    EXPECT_EQ(r.out, "") << c.errStart;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
  }
}

}  // namespace
