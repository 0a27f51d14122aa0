// kolvi send --watch and kolvi session against the simulator: a request and what
// it sets off on one connection, as a user runs them; each case on a loopback
// address of its own.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdlib>
#include <sstream>

#include "support/kolvi_env.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Simulator;

std::string Address(int n) { return "127.0.51." + std::to_string(n); }

// The arguments are taken by value, so the inserts below change a copy and the caller's list
// (c.args in the table test) stays as it was.
RunResult Kolvi(const std::string& subcommand, std::vector<std::string> args, int host,
                const std::string& input = "") {
  args.insert(args.begin(), {KolviPath(), subcommand});
  args.insert(args.end(), {"--addr", Address(host)});
  return RunCommand(args, 60s, input);
}

// The lines without their time ("HH:MM:SS.mmm ").
std::vector<std::string> Packets(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // The time is 12 characters and its space the 13th. A line shorter than that makes substr throw,
  // which fails the test; on JSON lines the cut falls inside the time field, so there only the
  // number of lines is of use.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(13));
  return out;
}

// What the simulator received, in order: "12000 hex=1001" a request.
std::vector<std::string> Received(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The marker is 14 characters long, hence the 14 below; log lines without it are passed over.
    size_t at = line.find("sim: recv cmd=");
    if (at == std::string::npos) continue;
    // From "sim: recv cmd=12000 ... hex=1001" this takes "12000". With no space after the number
    // the length comes out huge and substr stops at the line's end.
    std::string cmd = line.substr(at + 14, line.find(' ', at + 14) - at - 14);
    size_t hex = line.find(" hex=");
    // Keeps the leading space and all up to the line's end, so the result reads "12000 hex=1001";
    // a request without a hex field gives its number alone.
    out.push_back(hex == std::string::npos ? cmd : cmd + line.substr(hex));
  }
  return out;
}

// The expected lines are written as Packets returns them, without the time.
const std::string kOpen = "cmd=12000 CmdWideOpenCamera module=2 type=response data=0 bytes";
const std::string kClose = "cmd=12001 CmdWideCloseCamera module=2 type=response data=0 bytes";
std::string StreamType(int type) {
  // Doubled braces are fmt's way to write literal ones: StreamType(2) ends in "{stream_type: 2
  // cam_id: 1}".
  return fmt::format(
      "cmd=15234 module=9 type=notification data=4 bytes StreamType {{stream_type: {} cam_id: 1}}",
      type);
}

TEST(KolviSendWatch, ShowsWhatTheRequestSetsOffAfterItsAnswer) {
  struct Case {
    std::string scenario;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // The second row's --cmd range leaves out 15234, so the notification that the first row expects
  // is missing there and the answer stands alone.
  const Case cases[] = {
      // The stream-type notification comes after the answer, to this connection only.
      {"normal",
       {"CmdWideOpenCamera", "ReqOpenCamera", R"({"rtspEncodeType": 2})", "--watch", "0.5"},
       {kOpen, StreamType(2)}},
      {"normal", {"12000", "--hex", "1001", "--watch", "0.5", "--cmd", "12000-12999"}, {kOpen}},
      // What came before the answer (greet's packets on connecting) is not shown.
      {"greet", {"CmdWideCloseCamera", "--watch", "0.3"}, {kClose}},
  };
  int host = 1;
  for (const Case& c : cases) {
    Simulator sim(Address(host), c.scenario);
    // The simulator above has already taken this host, so the increment here moves only the next
    // row to a new address.
    RunResult r = Kolvi("send", c.args, host++);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(Packets(r.out), c.lines) << c.args[0];
    EXPECT_EQ(r.err, "");
    // The shortest --watch in the table is 0.3 s, so this bound holds for each row.
    EXPECT_GE(r.elapsed, 300ms);
  }
}

TEST(KolviSendWatch, TheAnswerComesFirstEvenInAFlood) {
  Simulator sim(Address(10), "flood");
  // Long enough for the whole flood on a slow machine (an ASan build on two
  // cores): nothing is dropped, so what is printed is what came in the window.
  RunResult r = Kolvi("send", {"12000", "--watch", "10", "--json"}, 10);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> lines = Packets(r.out);
  ASSERT_GE(lines.size(), 2u);
  // The time is a longer field in JSON; what follows it is the same.
  EXPECT_NE(r.out.find(R"("cmd":12000,"name":"CmdWideOpenCamera","module":2,"type":"response")"),
            std::string::npos);
  EXPECT_EQ(r.out.find("\"cmd\":12000"), r.out.find("\"cmd\""));
  size_t answers = 0;
  for (size_t at = r.out.find("\"cmd\":12000"); at != std::string::npos;
       at = r.out.find("\"cmd\":12000", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 1u);
  // Printed or dropped, every packet of the flood is accounted for.
  uint64_t dropped = 0;
  if (!r.err.empty()) {
    ASSERT_EQ(std::sscanf(r.err.c_str(), "kolvi: send: %lu packets dropped", &dropped), 1) << r.err;
  }
  EXPECT_EQ(lines.size() - 1 + dropped, 10001u) << r.err;
}

TEST(KolviSendWatch, NoAnswerIsStillThree) {
  Simulator sim(Address(11), "mute");
  RunResult r = Kolvi("send", {"12000", "--watch", "5", "--timeout", "0.3"}, 11);
  EXPECT_EQ(r.exitStatus, 3) << r.err;
  // Well under the 5 s of --watch: without an answer the watch time is not waited out.
  EXPECT_LT(r.elapsed, 3s);
  RunResult bad = Kolvi("send", {"12000", "--cmd", "12000"}, 11);
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_NE(bad.err.find("--cmd goes with --watch"), std::string::npos) << bad.err;
  EXPECT_EQ(Kolvi("send", {"12000", "--watch", "0"}, 11).exitStatus, 2);
}

TEST(KolviSession, RequestsGoInOrderAndEveryPacketIsPrinted) {
  // greet: an answer and a notification come on connecting, before any request:
  // the subscription is taken first, so they are printed too.
  Simulator sim(Address(20), "greet");
  const std::string input =
      "CmdWideOpenCamera ReqOpenCamera '{\"rtspEncodeType\": 2}'\n"
      "# a comment, then a blank line\n"
      "\n"
      "12001\n"
      "{\"cmd\": \"CmdWideOpenCamera\", \"message\": \"ReqOpenCamera\", \"text\": "
      "\"rtsp_encode_type: 3\"}\n"
      "12000 --hex 10:04 --no-wait";  // no line end at the end of the input
  RunResult r = Kolvi("session", {"--grace", "0.5"}, 20, input);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The first pair is the greeting. Encode types 2, 3 and 4 each bring an answer and a
  // notification, and 12001 an answer only. The last request does not wait for its answer, so its
  // two packets are printed because they arrive within the grace time.
  EXPECT_EQ(Packets(r.out),
            (std::vector<std::string>{kOpen, StreamType(1), kOpen, StreamType(2), kClose, kOpen,
                                      StreamType(3), kOpen, StreamType(4)}));
  // JSON, text format and hex all end up as the same kind of payload: type 2 is 1002, type 3 is
  // 1003, and "10:04" goes out as 1004. The comment and the blank line send nothing.
  EXPECT_EQ(Received(sim.Stop()), (std::vector<std::string>{"12000 hex=1002", "12001",
                                                            "12000 hex=1003", "12000 hex=1004"}));
  EXPECT_GE(r.elapsed, 500ms);
}

TEST(KolviSession, JsonLinesMarkEachAnswerWithItsLine) {
  Simulator sim(Address(21));
  RunResult r = Kolvi("session", {"--json", "--grace", "0.3"}, 21,
                      "12001\n\n12000 ReqOpenCamera '{}' --reply ComResponse\n");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> lines;
  // Split here rather than with Packets, which would cut into the JSON.
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[0].find(R"(","line":1,"cmd":12001,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(","line":3,"cmd":12000,)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("message":"ComResponse","decoded":{})"), std::string::npos);
  // A notification answers no request and so carries no line number.
  EXPECT_EQ(lines[2].find("\"line\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(R"("cmd":15234,)"), std::string::npos) << lines[2];
}

TEST(KolviSession, ABadLineIsReportedByNumberAndEndsTheRunOrIsPassedOver) {
  struct Bad {
    std::string line;
    std::string error;
  };
  const Bad bad[] = {
      {"CmdNoSuch", "unknown command CmdNoSuch"},
      {"12000 ReqOpenCamera '{\"rtspEncodeType\": \"one\"}'", "invalid value \"one\""},
      {"12000 ReqOpenCamera", "ReqOpenCamera needs a PAYLOAD after it"},
      {"12000 {\"rtspEncodeType\": 1}", "a payload needs its MESSAGE before it"},
      {"12000 --bogus", "unknown option --bogus"},
      {"12000 'unclosed", "unclosed ' quote"},
      // The keys as the user wrote them, with the names near them.
      {"{\"cmd\": 12000, \"bogus\": 1}",
       "bogus: unknown field (fields: cmd, message, payload, text, hex, module, reply, "
       "noWait)"},
      {"{\"cmd\": 12000, \"mesage\": \"ReqOpenCamera\"}", "mesage: unknown field (near: message)"},
      {"{\"cmd\": 12000, \"message\": \"ReqOpenCamera\", \"payload\": {\"nosuch\": 1}}",
       "payload.nosuch: unknown field of ReqOpenCamera (fields: binning, rtspEncodeType)"},
      {"{\"cmd\": 12000, \"message\": \"ReqOpenCamera\", \"payload\": {\"rtspEncodeType\": \"x\"}}",
       "payload.rtspEncodeType: invalid value \"x\" for type int32"},
      {"{\"cmd\": 12000, \"noWait\": \"yes\"}", "noWait: \"yes\" is no bool"},
      {"{\"cmd\": 12000, \"payload\": {}}", "a payload needs its \"message\""},
      {"{\"message\": \"ReqOpenCamera\"}", "no \"cmd\""},
      {"{\"cmd\": 1.5}", "cmd: not a command number"},
      {"{\"cmd\": 12000", "bad JSON"},
  };
  std::string input = "12001\n";
  for (const Bad& b : bad) input += b.line + "\n" + "12001\n";

  {
    Simulator sim(Address(30));
    RunResult r = Kolvi("session", {"--grace", "0"}, 30, input);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "kolvi: session: standard input line 2: unknown command CmdNoSuch\n");
    // Nothing after the bad line is sent.
    EXPECT_EQ(Received(sim.Stop()), std::vector<std::string>{"12001"});
  }
  {
    Simulator sim(Address(31));
    RunResult r = Kolvi("session", {"--grace", "0", "--keep-going"}, 31, input);
    EXPECT_EQ(r.exitStatus, 2);
    // No name of kolvi's own making: the line and the user's words.
    EXPECT_EQ(r.err.find("session.Line"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("(payload)"), std::string::npos) << r.err;
    for (size_t i = 0; i < std::size(bad); ++i) {
      std::string want = fmt::format("standard input line {}: ", 2 * i + 2);
      size_t at = r.err.find(want);
      ASSERT_NE(at, std::string::npos) << want << " in " << r.err;
      EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(bad[i].error), std::string::npos)
          << bad[i].error << " in " << r.err;
    }
    // Every good line is sent, in order.
    EXPECT_EQ(Received(sim.Stop()), std::vector<std::string>(std::size(bad) + 1, "12001"));
  }
}

TEST(KolviSession, AJsonPayloadAfterTheMessageNeedsNoQuotes) {
  Simulator sim(Address(36));
  const std::string input =
      "CmdWideOpenCamera ReqOpenCamera {\"rtspEncodeType\": 1}\n"
      "CmdWideOpenCamera ReqOpenCamera {\"rtspEncodeType\":2}   \n"
      "CmdWideOpenCamera ReqOpenCamera '{\"rtspEncodeType\": 3}'\n"
      "--reply ComResponse 12000 ReqOpenCamera { \"rtspEncodeType\" : 4 }\n";
  RunResult r = Kolvi("session", {"--grace", "0"}, 36, input);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(Received(sim.Stop()), (std::vector<std::string>{"12000 hex=1001", "12000 hex=1002",
                                                            "12000 hex=1003", "12000 hex=1004"}));
}

// A payload nested 100,000 deep is refused at once, where libprotobuf's parser
// took minutes (a google.protobuf.Struct, the payload of a line without its
// message, nests without end), whichever way it comes.
TEST(KolviSession, APayloadNestedTooDeepIsRefusedAtOnce) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string subcommand;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"session", {"--grace", "0"}, "{\"cmd\": 12000, \"payload\": {\"a\": " + deep + "}}\n"},
      {"session",
       {"--grace", "0"},
       "{\"cmd\": 12000, \"message\": \"ReqOpenCamera\", \"payload\": {\"binning\": " + deep +
           "}}\n"},
      {"session", {"--grace", "0"}, "12000 ReqOpenCamera {\"binning\": " + deep + "}\n"},
      {"send", {"12000", "ReqOpenCamera", "-"}, "{\"binning\": " + deep + "}"},
  };
  Simulator sim(Address(37));
  for (const Case& c : cases) {
    RunResult r = Kolvi(c.subcommand, c.args, 37, c.input);
    EXPECT_EQ(r.exitStatus, 2) << c.subcommand << ": " << r.err.substr(0, 300);
    EXPECT_NE(r.err.find("nested deeper than 64"), std::string::npos)
        << c.subcommand << ": " << r.err.substr(0, 300);
    EXPECT_LT(r.elapsed, 20s) << c.subcommand;
  }
  EXPECT_EQ(Received(sim.Stop()), std::vector<std::string>{});
}

TEST(KolviSession, ARequestWithoutAnswerEndsTheRunOrIsPassedOver) {
  Simulator sim(Address(32), "mute");
  RunResult r = Kolvi("session", {"--timeout", "0.3", "--grace", "0"}, 32, "12000\n12001\n");
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_NE(r.err.find("standard input line 1: no answer: "), std::string::npos) << r.err;
  RunResult going =
      Kolvi("session", {"--timeout", "0.3", "--grace", "0", "--keep-going"}, 32, "12000\n12001\n");
  EXPECT_EQ(going.exitStatus, 3);
  EXPECT_NE(going.err.find("standard input line 2: no answer: "), std::string::npos) << going.err;
  // Both runs talk to one simulator, so its log holds both: the first run stops after 12000, the
  // second goes on to 12001.
  EXPECT_EQ(Received(sim.Stop()), (std::vector<std::string>{"12000", "12000", "12001"}));
}

TEST(KolviSession, ReadsAFileAndEndsWhenTheConnectionDoes) {
  char tmpl[] = "/tmp/kolvi-session-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string lines = "12001\n12001\n";
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fd);
  {
    Simulator sim(Address(33));
    RunResult r = Kolvi("session", {tmpl, "--grace", "0"}, 33);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(Packets(r.out), (std::vector<std::string>{kClose, kClose}));
    // Well before an answer's time-out (10 s): it did not wait for one.
    EXPECT_LT(r.elapsed, 8s);
  }
  {
    // A close frame instead of the first answer.
    Simulator sim(Address(34), "close-frame");
    RunResult r = Kolvi("session", {tmpl}, 34);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("line 1: no answer: "), std::string::npos) << r.err;
    EXPECT_EQ(Received(sim.Stop()), std::vector<std::string>{"12001"});
  }
  ::unlink(tmpl);
  // Input that cannot be read is no bad input: 1, as the docs say.
  RunResult missing = Kolvi("session", {"/nonexistent/requests"}, 35);
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("/nonexistent/requests: No such file or directory"), std::string::npos)
      << missing.err;
  EXPECT_EQ(Kolvi("session", {"--grace", "x"}, 35).exitStatus, 2);
}

}  // namespace
