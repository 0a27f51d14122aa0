// The camprobe command run against each of the simulator's fault scenarios, each
// simulator on a loopback address of its own: the exact lines printed, the exit
// status and the bounds of the run time.
//
// The runs that find a JPEG marker write /tmp/mjpeg_test.jpg; they are the
// WritesJpeg instances, which run with a /tmp of their own or one at a time
// (tests/CMakeLists.txt). The NoJpeg instances cannot write it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "scenario.h"
#include "support/camprobe_output.h"
#include "support/process.h"
#include "test_pattern.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::seconds;
using testing_support::CamprobePath;
using testing_support::Lines;
using testing_support::ProbeHeader;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Simulator;
using testing_support::SplitOutput;

const fs::path kOutput = "/tmp/mjpeg_test.jpg";
const std::string kMarkerLine = "  \u2705 JPEG marker found at offset ";
const std::string kSavedLine = "  Saved partial JPEG to /tmp/mjpeg_test.jpg";

struct FaultRun {
  std::string scenario = {};  // empty: nothing listens at the address at all
  int host = 0;               // the run's address is 127.0.13.<host>
  // After "Probing ...": the rest of the main flow's lines. "<n>" stands for a
  // number that depends on how the stream's bytes happen to arrive; "HOST" for the
  // address.
  std::vector<std::string> tail = {};
  std::vector<std::string> printer = {};  // the [STREAM_TYPE] lines, in order
  // Every debug line, without its date; the reader's last line after the closing
  // of the connection may follow them or not.
  std::vector<std::string> debug = {};
  std::string connectError = {};  // set when the connection fails: the cause in the ERROR line
  seconds atLeast{0}, atMost{0};
  std::optional<std::string> saved = {};  // the file's exact bytes, where they are known

  std::string address() const { return "127.0.13." + std::to_string(host); }
  bool writesJpeg() const {
    return std::any_of(tail.begin(), tail.end(),
                       [](const std::string& l) { return l.starts_with(kMarkerLine); });
  }
};

void PrintTo(const FaultRun& run, std::ostream* out) { *out << run.scenario; }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::vector<std::string> Repeat(std::vector<std::string> lines, size_t times) {
  std::vector<std::string> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<FaultRun>& Runs() {
  static const std::vector<FaultRun> runs = [] {
    const std::string snapshot = sim::MakeSnapshot();
    const std::string answer = "[WS] recv cmd=12000 module=2 type=1 data=0 bytes";
    const std::string streamType = "[WS] recv cmd=15234 module=9 type=2 data=4 bytes";
    const std::string flood = "[WS] recv cmd=15234 module=9 type=2 data=0 bytes";
    const std::string big = "[WS] recv cmd=15203 module=9 type=2 data=16777216 bytes";
    const std::string junk =
        "[WS] unmarshal error: cannot decode WsPacket: invalid wire-format data";
    const std::vector<std::string> normalDebug = Repeat({answer, streamType}, 2);
    const std::vector<std::string> bothTypes = {"  [STREAM_TYPE] cam_id=1 stream_type=1",
                                                "  [STREAM_TYPE] cam_id=1 stream_type=2"};
    const std::vector<std::string> streamed = {
        "  HTTP 200 Content-Type: multipart/x-mixed-replace; boundary=frame", "  Read <n> bytes",
        kMarkerLine + "<n>!", kSavedLine};
    auto snapshotWith = [&](const std::string& statusLine) {
      return std::vector<std::string>{statusLine,
                                      "  Read " + std::to_string(snapshot.size()) + " bytes",
                                      kMarkerLine + "0!", kSavedLine};
    };
    const std::string redirectBody = "<a href=\"/snapshot.jpg\">Found</a>.\n";
    const std::string notFoundBody = "404 page not found\n";
    const std::string httpError = "  HTTP error: Get \"http://HOST:8092/secondstream\": ";
    const std::string timedOut = "The socket was closed due to a timeout";

    // One row a run, its fields on as few lines as read well.
    // clang-format off
    return std::vector<FaultRun>{
        // The control service misbehaves; the MJPEG stream is the normal one.
        {.scenario = "late", .host = 1, .tail = streamed, .printer = bothTypes,
         .debug = normalDebug, .atLeast = 30s, .atMost = 60s},
        {.scenario = "garbage", .host = 2, .tail = streamed, .printer = bothTypes,
         .debug = Repeat({junk + " (raw 4 bytes)", junk + " (raw 18 bytes)", answer,
                          junk + " (raw 4 bytes)", junk + " (raw 18 bytes)", streamType},
                         2),
         .atLeast = 10s, .atMost = 30s},
        {.scenario = "drop", .host = 3, .tail = streamed,
         .debug = {"[WS] read error: Connection reset by peer"}, .atLeast = 10s, .atMost = 30s},
        {.scenario = "close-frame", .host = 4, .tail = streamed,
         .debug = {"[WS] read error: The WebSocket stream was gracefully closed at both endpoints"},
         .atLeast = 10s, .atMost = 30s},
        {.scenario = "ping-storm", .host = 5, .tail = streamed, .printer = bothTypes,
         .debug = normalDebug, .atLeast = 10s, .atMost = 30s},
        {.scenario = "flood", .host = 6, .tail = streamed, .printer = bothTypes,
         .debug = Join({{answer, streamType}, Repeat({flood}, 10000), {answer, streamType}}),
         .atLeast = 10s, .atMost = 30s},
        {.scenario = "big-message", .host = 7, .tail = streamed, .printer = bothTypes,
         .debug = Repeat({big, answer, streamType}, 2), .atLeast = 10s, .atMost = 30s},
        {.scenario = "fragmented", .host = 8, .tail = streamed, .printer = bothTypes,
         .debug = normalDebug, .atLeast = 10s, .atMost = 30s},
        // The WebSocket handshake fails, or nothing listens: the run ends at once.
        {.scenario = "handshake-403", .host = 9,
         .connectError = "The WebSocket handshake was declined by the remote peer",
         .atLeast = 0s, .atMost = 10s},
        {.scenario = "handshake-200", .host = 10,
         .connectError = "The WebSocket handshake was declined by the remote peer",
         .atLeast = 0s, .atMost = 10s},
        {.scenario = "handshake-stall", .host = 11, .connectError = timedOut, .atLeast = 10s,
         .atMost = 30s},
        {.scenario = "", .host = 12, .connectError = "Connection refused", .atLeast = 0s,
         .atMost = 10s},
        // The MJPEG server misbehaves; the control service is the normal one.
        {.scenario = "http-404-jpeg", .host = 13,
         .tail = snapshotWith("  HTTP 404 Content-Type: image/jpeg"), .printer = bothTypes,
         .debug = normalDebug, .atLeast = 10s, .atMost = 30s, .saved = snapshot},
        {.scenario = "http-500-jpeg", .host = 14,
         .tail = snapshotWith("  HTTP 500 Content-Type: image/jpeg"), .printer = bothTypes,
         .debug = normalDebug, .atLeast = 10s, .atMost = 30s, .saved = snapshot},
        {.scenario = "http-no-type", .host = 15, .tail = snapshotWith("  HTTP 200 Content-Type: "),
         .printer = bothTypes, .debug = normalDebug, .atLeast = 10s, .atMost = 30s,
         .saved = snapshot},
        {.scenario = "http-redirect", .host = 16,
         .tail = {"  HTTP 302 Content-Type: text/html; charset=utf-8",
                  "  Read " + std::to_string(redirectBody.size()) + " bytes",
                  "  No JPEG marker. Hex: " + Hex(redirectBody)},
         .printer = bothTypes, .debug = normalDebug, .atLeast = 10s, .atMost = 30s},
        {.scenario = "not-found", .host = 17,
         .tail = {"  HTTP 404 Content-Type: text/plain; charset=utf-8",
                  "  Read " + std::to_string(notFoundBody.size()) + " bytes",
                  "  No JPEG marker. Hex: " + Hex(notFoundBody)},
         .printer = bothTypes, .debug = normalDebug, .atLeast = 10s, .atMost = 30s},
        {.scenario = "http-stall-header", .host = 18,
         .tail = {httpError + "read response header: " + timedOut}, .printer = bothTypes,
         .debug = normalDebug, .atLeast = 20s, .atMost = 45s},
        {.scenario = "http-stall-body", .host = 19,
         .tail = {"  HTTP 200 Content-Type: multipart/x-mixed-replace; boundary=frame",
                  "  Read error after 0 bytes: " + timedOut},
         .printer = bothTypes, .debug = normalDebug, .atLeast = 20s, .atMost = 45s},
        {.scenario = "http-reset", .host = 20,
         .tail = {httpError + "read response header: Connection reset by peer"},
         .printer = bothTypes, .debug = normalDebug, .atLeast = 10s, .atMost = 30s},
        {.scenario = "http-off", .host = 21, .tail = {httpError + "connect: Connection refused"},
         .printer = bothTypes, .debug = normalDebug, .atLeast = 10s, .atMost = 30s},
    };
    // clang-format on
  }();
  return runs;
}

// Run by other tests: camprobe_e2e_test, and kolvi_cli_test for the scenarios that
// greet a client on connecting (camprobe meets them as the normal one).
const std::vector<std::string> kRunElsewhere = {"normal", "mute", "marker-at-end", "greet",
                                                "greet-flood"};

std::vector<FaultRun> Select(bool writesJpeg) {
  std::vector<FaultRun> out;
  for (const FaultRun& run : Runs()) {
    if (run.writesJpeg() == writesJpeg) out.push_back(run);
  }
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

// The line matches its pattern: the pattern's text exactly, "<n>" matching a number.
bool Matches(std::string_view pattern, std::string_view line) {
  size_t hole = pattern.find("<n>");
  if (hole == std::string_view::npos) return pattern == line;
  if (!line.starts_with(pattern.substr(0, hole))) return false;
  line.remove_prefix(hole);
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && Matches(pattern.substr(hole + 3), line.substr(digits));
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  |" + l + "\n";
  return out;
}

void ExpectLinesMatch(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  bool same = want.size() == got.size();
  for (size_t i = 0; same && i < want.size(); ++i) same = Matches(want[i], got[i]);
  EXPECT_TRUE(same) << "want:\n" << Joined(want) << "got:\n" << Joined(got);
}

// The debug lines with their date-and-time prefixes checked and taken off.
std::vector<std::string> DebugLines(const std::string& err) {
  static const std::regex kDated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> out;
  for (const std::string& line : Lines(err)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kDated)) << line;
    out.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class CamprobeFault : public testing::TestWithParam<FaultRun> {
 protected:
  void SetUp() override {
    if (GetParam().writesJpeg()) fs::remove_all(kOutput);
  }
  void TearDown() override {
    if (GetParam().writesJpeg()) fs::remove_all(kOutput);
  }
};

TEST_P(CamprobeFault, PrintsWhatTheUserShouldSeeWithinItsBound) {
  const FaultRun& run = GetParam();
  const std::string host = run.address();
  std::optional<Simulator> sim;
  if (!run.scenario.empty()) sim.emplace(host, run.scenario);
  RunResult r = RunCommand({CamprobePath(), host}, run.atMost + 30s);
  std::string simLog = sim ? sim->Stop() : std::string();

  EXPECT_GE(r.elapsed, run.atLeast);
  EXPECT_LE(r.elapsed, run.atMost);

  if (!run.connectError.empty()) {
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "Connecting to " + host + "\n");
    EXPECT_EQ(r.err, "ERROR: connect: ws dial ws://" + host +
                         ":9900/?client_id=camprobe: " + run.connectError + "\n");
    return;
  }
  EXPECT_EQ(r.exitStatus, 0) << r.err;

  std::vector<std::string> main, printer;
  SplitOutput(r.out, main, printer);
  std::vector<std::string> want = ProbeHeader(host);
  for (const std::string& line : run.tail) want.push_back(Replace(line, "HOST", host));
  ExpectLinesMatch(want, main);
  EXPECT_EQ(printer, run.printer);

  std::vector<std::string> debug = DebugLines(r.err);
  // Closing the connection at the end of the run ends a reader that still reads;
  // the process may be gone before it logs that.
  if (debug.size() == run.debug.size() + 1 &&
      debug.back() == "[WS] read error: Operation canceled") {
    debug.pop_back();
  }
  EXPECT_EQ(debug.size(), run.debug.size());
  for (size_t i = 0; i < std::min(debug.size(), run.debug.size()); ++i) {
    if (debug[i] != run.debug[i]) {
      ADD_FAILURE() << "debug line " << i << ": want " << run.debug[i] << "\n got " << debug[i];
      break;
    }
  }

  // One GET of the stream, whatever the answer: no redirect is followed.
  if (run.scenario != "http-off") {
    size_t gets = 0;
    for (const std::string& line : Lines(simLog)) {
      if (line.find("sim: http ") == std::string::npos) continue;
      ++gets;
      EXPECT_NE(line.find("sim: http GET /secondstream from "), std::string::npos) << line;
    }
    EXPECT_EQ(gets, 1u) << simLog;
  }

  if (run.writesJpeg()) {
    // The saved bytes run from the marker to the end of the read.
    std::smatch read, found;
    auto readLine = std::find_if(main.begin(), main.end(),
                                 [](const std::string& l) { return l.starts_with("  Read "); });
    ASSERT_NE(readLine, main.end());
    ASSERT_TRUE(std::regex_match(*readLine, read, std::regex(R"(  Read (\d+) bytes)")));
    ASSERT_TRUE(std::regex_match(*(readLine + 1), found,
                                 std::regex("  \u2705 JPEG marker found at offset (\\d+)!")));
    std::string file = ReadFile(kOutput);
    EXPECT_EQ(file.size(), std::stoul(read[1]) - std::stoul(found[1]));
    EXPECT_TRUE(file.starts_with("\xFF\xD8\xFF"));
    if (run.saved) {
      EXPECT_EQ(file, *run.saved);
    }
  }
}

std::string RunName(const testing::TestParamInfo<FaultRun>& info) {
  std::string name = info.param.scenario.empty() ? "nothinglistening" : info.param.scenario;
  std::erase(name, '-');
  return name;
}

INSTANTIATE_TEST_SUITE_P(WritesJpeg, CamprobeFault, testing::ValuesIn(Select(true)), RunName);
INSTANTIATE_TEST_SUITE_P(NoJpeg, CamprobeFault, testing::ValuesIn(Select(false)), RunName);

TEST(FaultTable, EveryScenarioHasItsRunAndItsOwnAddress) {
  std::vector<std::string> covered = kRunElsewhere;
  std::vector<int> hosts;
  for (const FaultRun& run : Runs()) {
    covered.push_back(run.scenario);
    hosts.push_back(run.host);
  }
  for (const sim::Scenario& s : sim::Scenarios()) {
    EXPECT_NE(std::find(covered.begin(), covered.end(), s.name), covered.end())
        << "no camprobe run for scenario " << s.name;
  }
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(std::adjacent_find(hosts.begin(), hosts.end()), hosts.end());
}

}  // namespace
