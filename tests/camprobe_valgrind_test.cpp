// One whole camprobe run against the normal simulator under valgrind's memcheck:
// it must end with status 0, no memory error and no block definitely lost. The
// run writes /tmp/mjpeg_test.jpg, in a /tmp of its own or under the output file's
// lock (tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/camprobe_output.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CamprobePath;
using testing_support::ProbeHeader;
using testing_support::RunCommand;
using testing_support::Simulator;
using testing_support::SplitOutput;

// Valgrind's own exit status when it found an error or a definite leak.
constexpr int kErrorExit = 99;

TEST(CamprobeUnderMemcheck, ANormalRunHasNoErrorsAndNoDefiniteLeaks) {
  const std::string host = "127.0.13.40";
  std::filesystem::remove_all("/tmp/mjpeg_test.jpg");
  Simulator sim(host);
  auto r = RunCommand({KOLVI_VALGRIND_PATH, "--tool=memcheck", "--leak-check=full",
                       "--errors-for-leak-kinds=definite",
                       "--error-exitcode=" + std::to_string(kErrorExit), CamprobePath(), host},
                      180s);
  std::filesystem::remove_all("/tmp/mjpeg_test.jpg");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.find("definitely lost: 0 bytes in 0 blocks") != std::string::npos ||
              r.err.find("All heap blocks were freed") != std::string::npos)
      << r.err;

  // The run itself went as a normal run goes.
  std::vector<std::string> main, printer;
  SplitOutput(r.out, main, printer);
  std::vector<std::string> want = ProbeHeader(host);
  want.emplace_back("  HTTP 200 Content-Type: multipart/x-mixed-replace; boundary=frame");
  ASSERT_EQ(main.size(), want.size() + 3) << r.out;
  EXPECT_EQ(std::vector(main.begin(), main.begin() + want.size()), want);
  EXPECT_TRUE(std::regex_match(main[want.size()], std::regex(R"(  Read \d+ bytes)")));
  EXPECT_TRUE(main[want.size() + 1].starts_with("  \u2705 JPEG marker found at offset "));
  EXPECT_EQ(main[want.size() + 2], "  Saved partial JPEG to /tmp/mjpeg_test.jpg");
  EXPECT_EQ(printer, (std::vector<std::string>{"  [STREAM_TYPE] cam_id=1 stream_type=1",
                                               "  [STREAM_TYPE] cam_id=1 stream_type=2"}));
}

}  // namespace
