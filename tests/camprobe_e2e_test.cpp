// The camprobe command, run as a user runs it, against the simulator.
// These runs all write /tmp/mjpeg_test.jpg: the test process has a /tmp of its
// own, or CTest runs them one at a time (tests/CMakeLists.txt).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "mjpeg_part.h"
#include "support/camprobe_output.h"
#include "support/process.h"
#include "test_pattern.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CamprobePath;
using testing_support::Lines;
using testing_support::ProbeHeader;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Simulator;
using testing_support::SplitOutput;

const fs::path kOutput = "/tmp/mjpeg_test.jpg";

// Binary, so that the bytes compare exactly. A file that cannot be opened reads as an empty
// string, which fails the comparisons with expected bytes.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every debug line has the date-and-time prefix and one of the reader's forms.
void ExpectDebugLines(const std::string& err) {
  // Static, so the pattern is compiled once. regex_match wants the whole line to fit, so text
  // after the byte count fails as well.
  static const std::regex kLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[WS\] (recv cmd=\d+ module=\d+ type=\d+ data=\d+ bytes|read error: .+))");
  for (const std::string& line : Lines(err)) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  // Lines alone may not show a missing final newline, hence the look at the last character; a run
  // without debug output is fine too.
  EXPECT_TRUE(err.empty() || err.back() == '\n');
}

// Clears the output path before and after each test, so a file left by an earlier run cannot pass
// for this one's. remove_all is used because tests here also put a directory and a symlink at that
// path; it removes the link itself, not what it points to.
class CamprobeRun : public testing::Test {
 protected:
  void SetUp() override { fs::remove_all(kOutput); }
  void TearDown() override { fs::remove_all(kOutput); }
};

TEST_F(CamprobeRun, AgainstAnAnsweringTelescope) {
  Simulator sim("127.0.12.1");
  RunResult r = RunCommand({CamprobePath(), "127.0.12.1"});
  // Stopped before the checks, so the log is in hand whichever of them fails first.
  std::string simLog = sim.Stop();
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  std::vector<std::string> main, printer;
  // The [STREAM_TYPE] lines are printed independently of the main flow and may fall anywhere
  // between its lines, so order is checked within each group and not across them.
  SplitOutput(r.out, main, printer);
  std::vector<std::string> want = ProbeHeader("127.0.12.1");
  want.emplace_back("  HTTP 200 Content-Type: multipart/x-mixed-replace; boundary=frame");
  // Guards the range and the indexing below, which would run past the end on short output; the
  // exact count is checked further down.
  ASSERT_GE(main.size(), want.size() + 3) << r.out;
  EXPECT_EQ(std::vector(main.begin(), main.begin() + want.size()), want);
  std::smatch read, found;
  // The two numbers depend on how the stream's bytes arrive, so they are captured here and used to
  // work out the expected file.
  ASSERT_TRUE(std::regex_match(main[want.size()], read, std::regex(R"(  Read (\d+) bytes)")));
  ASSERT_TRUE(std::regex_match(main[want.size() + 1], found,
                               std::regex("  \u2705 JPEG marker found at offset (\\d+)!")));
  EXPECT_EQ(main[want.size() + 2], "  Saved partial JPEG to /tmp/mjpeg_test.jpg");
  EXPECT_EQ(main.size(), want.size() + 3);
  EXPECT_EQ(printer, (std::vector<std::string>{"  [STREAM_TYPE] cam_id=1 stream_type=1",
                                               "  [STREAM_TYPE] cam_id=1 stream_type=2"}));

  // The saved bytes are the stream's bytes from the marker to the end of the read.
  std::string stream;
  // Builds the same stream the simulator sends, from the same pattern arguments; changing them on
  // one side only breaks the comparison.
  for (const std::string& frame : sim::MakeTestPattern(320, 240, 8))
    stream += sim::MjpegPart(frame);
  size_t n = std::stoul(read[1]), offset = std::stoul(found[1]);
  // With 4096 bytes read and the marker at offset 60, the file must hold the 4036 bytes from
  // position 60 on.
  EXPECT_EQ(ReadFile(kOutput), stream.substr(offset, n - offset));
  // Exactly mode 0644: the owner may write, everyone may read, and no other bit is set.
  EXPECT_EQ(fs::status(kOutput).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  ExpectDebugLines(r.err);
  // The newline in the searched text pins the end of the line, so nothing may follow the byte
  // count.
  EXPECT_NE(r.err.find("[WS] recv cmd=12000 module=2 type=1 data=0 bytes\n"), std::string::npos);
  EXPECT_NE(r.err.find("[WS] recv cmd=15234 module=9 type=2 data=4 bytes\n"), std::string::npos);
  EXPECT_NE(simLog.find("recv cmd=12000 module=2 type=0 data=2 bytes client_id=camprobe"),
            std::string::npos);
}

TEST_F(CamprobeRun, AMarkerThatEndsTheReadAndTheBody) {
  // The body is only the three marker bytes, so a search that stops one position early, or wants
  // more data after the marker, finds nothing.
  Simulator sim("127.0.12.2", "marker-at-end");
  RunResult r = RunCommand({CamprobePath(), "127.0.12.2"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> main, printer;
  SplitOutput(r.out, main, printer);
  std::vector<std::string> want = ProbeHeader("127.0.12.2");
  want.insert(want.end(), {"  HTTP 200 Content-Type: image/jpeg", "  Read 3 bytes",
                           "  \u2705 JPEG marker found at offset 0!",
                           "  Saved partial JPEG to /tmp/mjpeg_test.jpg"});
  EXPECT_EQ(main, want);
  EXPECT_EQ(ReadFile(kOutput), "\xFF\xD8\xFF");
}

TEST_F(CamprobeRun, AFileThatCannotBeWrittenIsReported) {
  // A directory at the output path makes the write fail even for root, whom file permissions would
  // not stop.
  fs::create_directory(kOutput);
  Simulator sim("127.0.12.3", "marker-at-end");
  RunResult r = RunCommand({CamprobePath(), "127.0.12.3"});
  // Failing to save is reported on standard output and does not change the exit status.
  EXPECT_EQ(r.exitStatus, 0);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "  Could not save JPEG to /tmp/mjpeg_test.jpg: Is a directory");
  EXPECT_EQ(r.out.find("Saved partial JPEG"), std::string::npos);
}

TEST_F(CamprobeRun, ALinkPlantedAtTheOutputPathIsReplacedNotFollowed) {
  // mkstemp writes the chosen name into this array, so it must be writable; afterwards tmpl names
  // the file the link points to.
  char tmpl[] = "/tmp/camprobe-victim-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "precious", 8), 8);
  ::close(fd);
  fs::create_symlink(tmpl, kOutput);
  Simulator sim("127.0.12.4", "marker-at-end");
  RunResult r = RunCommand({CamprobePath(), "127.0.12.4"});
  EXPECT_EQ(r.exitStatus, 0);
  // Three things have to hold: the link's target keeps its content, the path is no longer a link,
  // and the new file there has the image bytes.
  EXPECT_EQ(ReadFile(tmpl), "precious");
  EXPECT_FALSE(fs::is_symlink(kOutput));
  EXPECT_EQ(ReadFile(kOutput), "\xFF\xD8\xFF");
  fs::remove(tmpl);
}

TEST_F(CamprobeRun, ATelescopeThatNeverAnswersStillCompletesTheRun) {
  // The simulator accepts the connection but sends no packets, while its MJPEG stream still works;
  // hence no received commands in the debug output and yet a saved image.
  Simulator sim("127.0.12.5", "mute");
  RunResult r = RunCommand({CamprobePath(), "127.0.12.5"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.find("[STREAM_TYPE]"), std::string::npos);
  EXPECT_NE(r.out.find("  Saved partial JPEG to /tmp/mjpeg_test.jpg\n"), std::string::npos);
  EXPECT_EQ(r.err.find("recv cmd="), std::string::npos);
  // Two unanswered requests of 10 s and two pauses of 5 s.
  EXPECT_GE(r.elapsed, 30s);
  // The waits add up to 30 s, so this bound leaves as much again for a slow machine but still
  // catches a further round of waiting.
  EXPECT_LT(r.elapsed, 60s);
}

TEST_F(CamprobeRun, IPv6AddressesGoInBracketsInBothURLs) {
  Simulator sim("::1");
  RunResult r = RunCommand({CamprobePath(), "::1"});
  // A failed connection ends with status 1, so status 0 is what vouches for the WebSocket URL; the
  // HTTP URL is checked by its text.
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Connecting to ::1\n"));
  EXPECT_NE(r.out.find("Probing HTTP MJPEG: http://[::1]:8092/secondstream\n"), std::string::npos);
  EXPECT_NE(r.out.find("  [STREAM_TYPE] cam_id=1 stream_type=2\n"), std::string::npos);
}

TEST(CamprobeConnect, FailuresEndWithStatus1AndOneErrorLine) {
  struct Case {
    std::string address, err;
  };
  const Case cases[] = {
      {"127.0.12.20",
       "ERROR: connect: ws dial ws://127.0.12.20:9900/?client_id=camprobe: "
       "Connection refused\n"},
      {"127.0.12.21:8092",
       "ERROR: connect: ws dial ws://127.0.12.21:8092:9900/?client_id=camprobe: "
       "invalid address \"127.0.12.21:8092\": want a host name, an IPv4 "
       "address or an IPv6 address\n"},
      {"127.0.12.21/x?",
       "ERROR: connect: ws dial ws://127.0.12.21/x?:9900/?client_id=camprobe: "
       "invalid address \"127.0.12.21/x?\": want a host name, an IPv4 address "
       "or an IPv6 address\n"},
  };
  // A listener on the address of the invalid forms shows that nothing reaches it.
  Simulator sim("127.0.12.21");
  for (const Case& c : cases) {
    RunResult r = RunCommand({CamprobePath(), c.address});
    EXPECT_EQ(r.exitStatus, 1) << c.address;
    EXPECT_EQ(r.out, "Connecting to " + c.address + "\n");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after all the cases. The first case uses another address, where nothing listens,
  // so it cannot leave a trace here.
  EXPECT_EQ(sim.Stop().find("connection from"), std::string::npos);
}

TEST(CamprobeConnect, HelpAndVersionAreTheOnlyOptions) {
  // No simulator runs for these two options: they must answer without connecting.
  RunResult help = RunCommand({CamprobePath(), "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.out.starts_with("usage: camprobe [ADDRESS]\n")) << help.out;
  RunResult version = RunCommand({CamprobePath(), "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(version.out.starts_with("camprobe ")) << version.out;
  // Anything else is still the address.
  RunResult other = RunCommand({CamprobePath(), "--verbose"});
  EXPECT_EQ(other.exitStatus, 1);
  // The first line echoes the argument, which proves it was taken as the address and not refused
  // as an unknown option.
  EXPECT_EQ(other.out, "Connecting to --verbose\n");
}

// Running a harmless command under unshare first tells a machine that forbids new namespaces,
// where the test is skipped, from a real failure of camprobe.
TEST(CamprobeConnect, DefaultAddressInAnEmptyNetworkNamespace) {
  // A new network namespace has no routes, so no packet can leave it.
  if (RunCommand({"unshare", "-n", "true"}).exitStatus != 0)
    GTEST_SKIP() << "unshare -n unavailable";
  // No argument is given, so the address printed is the built-in default. Without a route the
  // connect fails at once instead of waiting for a timeout.
  RunResult r = RunCommand({"unshare", "-n", CamprobePath()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "Connecting to 192.168.88.1\n");
  EXPECT_EQ(r.err,
            "ERROR: connect: ws dial ws://192.168.88.1:9900/?client_id=camprobe: Network is "
            "unreachable\n");
}

}  // namespace
