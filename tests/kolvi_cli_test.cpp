// The kolvi command against the simulator, run as a user runs it; each case on a
// loopback address of its own.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/json.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/record/recording.pb.h"
#include "packet_output.h"
#include "payload.h"
#include "request.h"
#include "support/kolvi_env.h"
#include "support/process.h"

namespace {

using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Simulator;

// Runs the kolvi binary as a child process and judges it by exit status, standard output, standard
// error and, where a simulator is up, the simulator's log. Two tests go in-process instead: one
// calls the request-line parser, the other the packet printer. A host number ties a run together:
// a Simulator started on Address(n) is reached by passing the same n to Kolvi(). The simulator's
// log comes from Stop(), so it is read only after the commands under test have ended. Hosts 23 and
// 42 have no simulator on purpose, for the cases about connecting to nothing.
std::string Address(int n) { return "127.0.22." + std::to_string(n); }

RunResult Kolvi(const std::string& subcommand, std::vector<std::string> args, int host) {
  args.insert(args.begin(), {KolviPath(), subcommand});
  args.insert(args.end(), {"--addr", Address(host)});
  return RunCommand(args, std::chrono::seconds(60));
}

// A final newline adds no empty element: "a\nb" and "a\nb\n" both give two lines, and empty text
// gives none. A line count therefore does not prove that the output ended in a newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search resumes one character after the last hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Builds the expected payload with the project's own encoder. Fields left at their default take no
// bytes, so OpenCamera(1) is 10 01, with binning absent, while OpenCamera(2, true) is 08 01 10 02.
std::string OpenCamera(int encodeType, bool binning = false) {
  ReqOpenCamera open;
  open.set_rtsp_encode_type(encodeType);
  open.set_binning(binning);
  return kolvi::proto::Encode(open).value();
}

// A session's line as people write it: a JSON payload after CMD MESSAGE needs no
// quotes (it is the rest of the line), and quoting still works for those who use it.
TEST(KolviRequestLine, AJsonPayloadIsTheRestOfTheLineAndQuotesStillWork) {
  KolviEcho echo;
  // The apostrophe, the double blank and the inner quotes would each come out changed if the
  // parser split or unquoted the JSON as it does ordinary words.
  echo.set_name("it's  \"so\"");
  const std::string echoBytes = kolvi::proto::Encode(echo).value();
  // A non-empty error marks a line that must be refused, and its payload is then not looked at.
  // With both empty the line is good and sends no bytes, as for a bare command or for {}.
  struct Case {
    std::string line;
    std::string payload;  // the bytes sent, when the line is good
    std::string error;    // part of the error, when it is not
  };
  // The loop below expects command 12000 and module 2 from every good row, so a row for another
  // command would need fields of its own.
  const Case cases[] = {
      {"CmdWideOpenCamera", "", ""},
      {R"(CmdWideOpenCamera ReqOpenCamera {"rtspEncodeType": 1})", OpenCamera(1), ""},
      {R"(CmdWideOpenCamera ReqOpenCamera {"rtspEncodeType":1})", OpenCamera(1), ""},
      {R"(CmdWideOpenCamera ReqOpenCamera '{"rtspEncodeType": 1}')", OpenCamera(1), ""},
      {R"(CmdWideOpenCamera ReqOpenCamera "{\"rtspEncodeType\": 1}")", OpenCamera(1), ""},
      {"12000\tReqOpenCamera   { \"rtspEncodeType\" : 2 ,  \"binning\": true }  \t ",
       OpenCamera(2, true), ""},
      {R"(--module 2 12000 ReqOpenCamera {"rtspEncodeType": 3})", OpenCamera(3), ""},
      {R"(12000 ReqOpenCamera {})", "", ""},
      // Blanks and quotes inside the JSON are the payload's, as written.
      {R"(12000 KolviEcho {"name": "it's  \"so\""})", echoBytes, ""},
      {R"({"cmd": 12000, "message": "ReqOpenCamera", "payload": {"rtspEncodeType": 1}})",
       OpenCamera(1), ""},
      {R"(  {"cmd": "CmdWideOpenCamera", "message": "ReqOpenCamera", "text": "binning: true"})",
       OpenCamera(0, true), ""},
      {R"(CmdWideOpenCamera {"rtspEncodeType": 1})", "",
       "a payload needs its MESSAGE before it: CmdWideOpenCamera MESSAGE {\"rtspEncodeType\": 1}"},
      {"CmdWideOpenCamera ReqOpenCamera", "",
       "ReqOpenCamera needs a PAYLOAD after it ('{}' for an empty one, or --hex HEX)"},
      {R"(12000 ReqOpenCamera {"rtspEncodeType": 1)", "", "',' or '}' after a member"},
      // What follows the payload is the payload's too: options go before it.
      {R"(12000 ReqOpenCamera {"rtspEncodeType": 1} --no-wait)", "", "text after the JSON value"},
      {R"(12000 ReqOpenCamera '{}' {})", "", "{}: a word after the PAYLOAD"},
      {R"(12000 ReqOpenCamera {"rtspEncodeTyp": 1})", "",
       "rtspEncodeTyp: unknown field (near: rtspEncodeType)"},
      {"12000 'unclosed", "", "unclosed ' quote"},
  };
  for (const Case& c : cases) {
    auto request = kolvi_cli::ParseRequestLine(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(request) << c.line;
      EXPECT_NE(request.error().find(c.error), std::string::npos)
          << c.line << " -> " << request.error();
      continue;
    }
    ASSERT_TRUE(request) << c.line << " -> " << request.error();
    EXPECT_EQ(request->cmd, 12000u) << c.line;
    // Most rows name no module, so the 2 comes from the routing for the command; the --module 7
    // run in the reply test below shows the override.
    EXPECT_EQ(request->module, 2u) << c.line;
    EXPECT_EQ(request->payload, c.payload) << c.line;
  }
  // Kept out of the table because the loop does not look at the reply type. The null check must
  // stay an ASSERT, since the next line dereferences the pointer.
  auto reply = kolvi_cli::ParseRequestLine(
      R"(--reply ComResponse CmdWideOpenCamera ReqOpenCamera {"rtspEncodeType": 1})");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_NE(reply->reply, nullptr);
  EXPECT_EQ(reply->reply->name(), "ComResponse");
}

TEST(KolviSend, SendsThePayloadGivenAndPrintsTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    std::string simSees;  // the end of the simulator's recv line
  };
  // In the protobuf wire format a key is the field number times 8 plus the wire type. Binning is
  // field 1 (key 08) and the encode type field 2 (key 10), so true and 2 give 08 01 10 02. JSON
  // and text input must arrive at the same bytes, and JSON accepts the proto spelling
  // rtsp_encode_type as well as rtspEncodeType.
  const Case cases[] = {
      {{"12000"}, "data=0 bytes client_id=kolvi {}\n"},
      {{"12000", "ReqOpenCamera", R"({"rtspEncodeType": 1})"}, "hex=1001\n"},
      {{"CmdWideOpenCamera", "ReqOpenCamera", R"({"binning": true, "rtsp_encode_type": 2})"},
       "hex=08011002\n"},
      {{"CmdWideOpenCamera", "ReqOpenCamera", "binning: true rtsp_encode_type: 2", "--text"},
       "hex=08011002\n"},
      {{"CmdWideOpenCamera", "--hex", "10 02"}, "hex=1002\n"},
      {{"CmdWideOpenCamera", "ReqOpenCamera", "--hex", "1003"}, "hex=1003\n"},
  };
  int host = 10;
  for (const Case& c : cases) {
    // A fresh simulator per case keeps its log to that one request; otherwise an earlier row's
    // bytes could satisfy a later row's search.
    Simulator sim(Address(host));
    RunResult r = Kolvi("send", c.args, host);
    std::string log = sim.Stop();
    ++host;
    EXPECT_EQ(r.exitStatus, 0) << c.args[0] << " " << r.err;
    EXPECT_NE(r.out.find(" cmd=12000 CmdWideOpenCamera module=2 type=response data=0 bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_NE(log.find("sim: recv cmd=12000 module=2 type=0 "), std::string::npos) << log;
    // The newline in simSees pins the match to the end of the log line and "hex=" pins its start,
    // so hex=1002 is not found inside hex=08011002 and extra trailing bytes fail the case.
    EXPECT_NE(log.find(c.simSees), std::string::npos) << c.simSees << " in " << log;
  }
}

TEST(KolviSend, ReplyIsDecodedAsAskedInTextAndJson) {
  Simulator sim(Address(20));
  RunResult text = Kolvi("send", {"CmdWideOpenCamera", "--reply", "ComResponse"}, 20);
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_NE(text.out.find("type=response data=0 bytes ComResponse {}\n"), std::string::npos)
      << text.out;
  // Here --json stands before the command and --reply after it, so options are accepted on both
  // sides. The expected text also fixes the order of the JSON keys.
  RunResult json = Kolvi("send", {"--json", "CmdWideOpenCamera", "--reply", "ComResponse"}, 20);
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_NE(json.out.find(R"("cmd":12000,"name":"CmdWideOpenCamera","module":2,)"
                          R"("type":"response","data":"","message":"ComResponse","decoded":{}})"),
            std::string::npos)
      << json.out;
  // --module overrides the routing table.
  RunResult module = Kolvi("send", {"12000", "--module", "7"}, 20);
  EXPECT_EQ(module.exitStatus, 0) << module.err;
  EXPECT_NE(sim.Stop().find("recv cmd=12000 module=7 type=0"), std::string::npos);
}

TEST(KolviSend, BadInputExitsTwoAndSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // part of the error line
  };
  // The less obvious rows: "1:19" is line and column, as the 16 letters of rtsp_encode_type, a
  // colon and a blank put the opening quote in column 19. C3 opens a two-byte UTF-8 sequence, but
  // 28 is no continuation byte. 0a05 announces five bytes for field 1 and then ends, so it is
  // sound hex that cannot be decoded. "10 0" leaves half a byte.
  const Case cases[] = {
      {{"CmdWideOpenCamra"}, "unknown command CmdWideOpenCamra (near: CmdWideOpenCamera"},
      {{"99999999999"}, "bad command number 99999999999"},
      {{"12000", "ReqOpenCamra", "{}"}, "unknown message ReqOpenCamra (near: ReqOpenCamera"},
      {{"12000", "ReqOpenCamera", R"({"rtspEncodeType": "one"})"},
       "parse JSON as ReqOpenCamera: rtspEncodeType: invalid value \"one\" for type int32"},
      {{"12000", "ReqOpenCamera", R"({"nosuch": 1})"},
       "nosuch: unknown field (fields: binning, rtspEncodeType)"},
      {{"12000", "ReqOpenCamera", R"({"rtspEncodeTyp": 1})"},
       "rtspEncodeTyp: unknown field (near: rtspEncodeType)"},
      {{"12000", "ReqOpenCamera", "nosuch: 1", "--text"}, "no field named \"nosuch\""},
      {{"12000", "ReqOpenCamera", "rtsp_encode_type: \"x\"", "--text"}, "1:19: Expected integer"},
      {{"12000", "KolviEcho", "{\"name\": \"\xC3\x28\"}"}, "not valid UTF-8"},
      {{"12000", "KolviEcho", "name: \"\xC3\x28\"", "--text"}, "not valid UTF-8"},
      {{"12000", "--hex", "10 0"}, "bad hex: 10 0"},
      {{"12000", "--hex", "zz"}, "bad hex: zz"},
      {{"12000", "ReqOpenCamera", "--hex", "0a05"}, "cannot decode ReqOpenCamera"},
      {{"12000", "--reply", "NoSuch"}, "--reply: unknown message NoSuch"},
      {{"12000", "ReqOpenCamera"},
       "send: ReqOpenCamera needs a PAYLOAD after it ('{}' for an empty one, or --hex HEX)\n"},
      {{"12000", "ReqOpenCamera", "{}", "{}"}, "send: {}: a word after the PAYLOAD"},
      {{"12000", "ReqOpenCamera", "{}", "--hex", "00"}, "--hex gives the payload"},
      {{"12000", "--timeout", "0"}, "--timeout 0"},
      {{"12000", "--bogus"}, "unknown option --bogus"},
  };
  // One simulator serves every row although none should reach it: its log is searched at the end
  // for a connection, which shows that input is checked before dialling.
  Simulator sim(Address(21));
  for (const Case& c : cases) {
    RunResult r = Kolvi("send", c.args, 21);
    EXPECT_EQ(r.exitStatus, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.err << " in " << r.err;
    // What is wrong, not the whole usage.
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
  }
  // With no CMD at all, the usage says what goes there.
  RunResult none = Kolvi("send", {}, 21);
  EXPECT_EQ(none.exitStatus, 2);
  EXPECT_NE(none.err.find("expected CMD [MESSAGE PAYLOAD]\n\nusage: kolvi send"), std::string::npos)
      << none.err;
  // Goes round Kolvi(), which would add a second --addr. A port inside --addr and a fragment in
  // --url are both usage errors, status 2, not failed connections.
  RunResult addr = RunCommand({KolviPath(), "send", "12000", "--addr", "127.0.22.21:9900"});
  EXPECT_EQ(addr.exitStatus, 2) << addr.err;
  RunResult url = RunCommand({KolviPath(), "send", "12000", "--url", "ws://127.0.22.21:9900/#x"});
  EXPECT_EQ(url.exitStatus, 2) << url.err;
  std::string log = sim.Stop();
  EXPECT_EQ(log.find("control connection"), std::string::npos) << log;
}

TEST(KolviSend, NoAnswerIsThreeAndNoConnectionIsOne) {
  Simulator mute(Address(22), "mute");
  RunResult timeout = Kolvi("send", {"12000", "--timeout", "0.3"}, 22);
  EXPECT_EQ(timeout.exitStatus, 3) << timeout.err;
  EXPECT_NE(timeout.err.find("kolvi: send: "), std::string::npos) << timeout.err;
  // --no-wait returns once the request is written, answered or not.
  RunResult noWait = Kolvi("send", {"12000", "--no-wait"}, 22);
  EXPECT_EQ(noWait.exitStatus, 0) << noWait.err;
  // Two, because the request that timed out had also reached the simulator; only its answer was
  // missing.
  EXPECT_EQ(Count(mute.Stop(), "recv cmd=12000"), 2u);

  RunResult refused = Kolvi("send", {"12000"}, 23);  // nothing listens there
  EXPECT_EQ(refused.exitStatus, 1);
  // With --addr, kolvi builds the URL itself: port 9900 and the client_id query.
  EXPECT_NE(refused.err.find("kolvi: connect: ws dial ws://127.0.22.23:9900/?client_id=kolvi: "),
            std::string::npos)
      << refused.err;
  // A --url is dialled as written. The colon straight after y=1 in the expected error shows that
  // no client_id was added.
  RunResult byUrl =
      RunCommand({KolviPath(), "send", "12000", "--url", "ws://127.0.22.23:9901/x?y=1"});
  EXPECT_EQ(byUrl.exitStatus, 1);
  EXPECT_NE(byUrl.err.find("ws dial ws://127.0.22.23:9901/x?y=1: "), std::string::npos)
      << byUrl.err;
}

TEST(KolviWatch, PrintsEachPacketOnALineAndFilters) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lineEnds;
  };
  const std::string answer = " cmd=12000 CmdWideOpenCamera module=2 type=response data=0 bytes";
  // The ResCommon row further down expects these same 4 bytes under other field names, since
  // protobuf data carries field numbers and not names.
  const std::string stream =
      " cmd=15234 module=9 type=notification data=4 bytes StreamType {stream_type: 1 cam_id: 1}";
  // --count counts packets that pass the filter: with 15200-15499 the answer, which comes first,
  // is skipped and the stream packet is still printed. A --cmd list may mix names and ranges.
  const Case cases[] = {
      {{"--count", "2"}, {answer, stream}},
      {{"--count", "1", "--cmd", "15200-15499"}, {stream}},
      {{"--count", "1", "--cmd", "CmdWideOpenCamera,1-2"}, {answer}},
      {{"--count", "2", "--as", "15234=ResCommon"},
       {answer, " cmd=15234 module=9 type=notification data=4 bytes ResCommon {cmd: 1 code: 1}"}},
  };
  int host = 30;
  for (const Case& c : cases) {
    Simulator sim(Address(host), "greet");
    // The increment belongs here, after the simulator has taken the same number; moving it up
    // would point the command at an address with no simulator.
    RunResult r = Kolvi("watch", c.args, host++);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    auto lines = Lines(r.out);
    // Must stop the test on a mismatch, as the loop indexes c.lineEnds by the number of lines
    // printed.
    ASSERT_EQ(lines.size(), c.lineEnds.size()) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      // "HH:MM:SS.mmm" and then the packet.
      ASSERT_GT(lines[i].size(), 12u);
      EXPECT_EQ(lines[i][2], ':');
      EXPECT_EQ(lines[i][8], '.');
      // The time fills indexes 0 to 11, so the rest starts at the blank, which is why the expected
      // ends begin with one.
      EXPECT_EQ(lines[i].substr(12), c.lineEnds[i]);
    }
    // Comparing the position with 0 requires the summary to be the first thing on standard error.
    EXPECT_EQ(r.err.find(fmt::format("kolvi watch: {} {} printed, 0 dropped", lines.size(),
                                     lines.size() == 1 ? "packet" : "packets")),
              0u)
        << r.err;
  }
}

TEST(KolviWatch, JsonLinesParseAndTheirDataRoundTrips) {
  Simulator sim(Address(40), "greet");
  RunResult r = Kolvi("watch", {"--json", "--count", "2"}, 40);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const std::string& text : lines) {
    // Read as the recording's line message, whose first fields are watch's object:
    // a field watch printed that the message lacks fails the parse. (Not through
    // google.protobuf.Struct's map: its inline code in a sanitized test and the
    // library's own disagree.)
    kolvi::recording::Line line;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(text, &line).ok()) << text;
    ASSERT_TRUE(line.has_cmd() && line.has_data()) << text;
    // Local ISO 8601 with milliseconds and the UTC offset.
    const std::string& time = line.time();
    // 29 is the length of YYYY-MM-DDTHH:MM:SS.mmm+HH:MM: 10 for the date, 1 for the T, 8 for the
    // time, 4 for the milliseconds with their point, 6 for the offset. That puts the point at 19,
    // the sign at 23 and the offset's colon at 26. A bare Z for UTC would fail.
    ASSERT_EQ(time.size(), 29u) << time;
    EXPECT_EQ(time[19], '.');
    EXPECT_EQ(time[26], ':');
    EXPECT_TRUE(time[23] == '+' || time[23] == '-') << time;
    if (line.cmd() == 15234) {
      EXPECT_EQ(line.type(), "notification");
      EXPECT_EQ(line.module(), 9u);
      EXPECT_EQ(line.name(), "");
      EXPECT_EQ(line.message(), "StreamType");
      // data (base64) decodes to the message that "decoded" shows.
      StreamType fromData, fromDecoded;
      ASSERT_TRUE(kolvi::proto::Decode(line.data(), fromData));
      std::string decoded;
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(line.decoded(), &decoded).ok());
      ASSERT_TRUE(kolvi::proto::FromJson(decoded, fromDecoded));
      // Compares the two as serialized bytes. The stream_type check after it keeps two empty
      // messages from passing as equal.
      EXPECT_EQ(fromData.SerializeAsString(), fromDecoded.SerializeAsString());
      EXPECT_EQ(fromData.stream_type(), 1);
    } else {
      EXPECT_EQ(line.cmd(), 12000u);
      EXPECT_EQ(line.name(), "CmdWideOpenCamera");
      EXPECT_EQ(line.type(), "response");
      EXPECT_EQ(line.data(), "");
    }
  }
}

TEST(KolviWatch, AFloodIsCountedWhetherPrintedOrDropped) {
  Simulator sim(Address(41), "greet-flood");
  // How many packets are printed and how many dropped depends on the speed of the run, so only the
  // sum is fixed: 1 + 10000. A dropped packet counts towards --count too, or the command would
  // wait for packets that do not come.
  constexpr uint64_t kSent = 10001;  // one stream type and the flood
  RunResult r = Kolvi("watch", {"--count", std::to_string(kSent)}, 41);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  uint64_t printed = 0, dropped = 0;
  // Yields 2 only if both numbers were read. The plural "packets" is part of the format, so a run
  // that printed exactly one would stop the scan early.
  ASSERT_EQ(std::sscanf(r.err.c_str(), "kolvi watch: %lu packets printed, %lu dropped", &printed,
                        &dropped),
            2)
      << r.err;
  EXPECT_EQ(printed + dropped, kSent) << r.err;
  EXPECT_EQ(Lines(r.out).size(), printed);
  EXPECT_NE(r.err.find(fmt::format("  cmd=15234 printed={} dropped={}\n", printed, dropped)),
            std::string::npos)
      << r.err;
}

TEST(KolviWatch, BadOptionsExitTwoBeforeConnecting) {
  // Each row breaks one thing, such as a range that runs backwards, an --as without its message or
  // a word that watch does not take.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--cmd", "20-10"},
                                             {"--cmd", "CmdNoSuch"},
                                             {"--as", "15234"},
                                             {"--as", "15234=NoSuch"},
                                             {"--map", "/nonexistent/map"},
                                             {"--count", "0"},
                                             {"--duration", "x"},
                                             {"extra"}}) {
    RunResult r = Kolvi("watch", args, 42);  // nothing listens there: a connect would be status 1
    EXPECT_EQ(r.exitStatus, 2) << args[0] << ": " << r.err;
  }
}

TEST(KolviList, ListsCommandsAndMessagesByFilter) {
  // Filters match part of a name in either case: "wideopen" finds CmdWideOpenCamera, and "OPENCAM"
  // below finds ReqOpenCamera.
  RunResult commands = RunCommand({KolviPath(), "list", "wideopen"});
  EXPECT_EQ(commands.exitStatus, 0);
  EXPECT_EQ(commands.out, "12000 CmdWideOpenCamera CameraWide\n");
  RunResult all = RunCommand({KolviPath(), "list"});
  // This total and the 374 messages below are exact, so adding or removing a command or message
  // means updating them here.
  EXPECT_EQ(Lines(all.out).size(), 135u);
  RunResult messages = RunCommand({KolviPath(), "list", "--messages", "OPENCAM"});
  EXPECT_EQ(messages.out, "ReqOpenCamera\n");
  RunResult every = RunCommand({KolviPath(), "list", "--messages"});
  EXPECT_EQ(Lines(every.out).size(), 374u);
  for (const char* sub : {"send", "watch", "list"}) {
    RunResult help = RunCommand({KolviPath(), sub, "--help"});
    EXPECT_EQ(help.exitStatus, 0) << sub;
    EXPECT_NE(help.out.find(std::string("usage: kolvi ") + sub), std::string::npos) << sub;
  }
  EXPECT_EQ(RunCommand({KolviPath(), "frobnicate"}).exitStatus, 2);
}

// Secrets in a decoded packet: masked in the line and in the JSON object, data
// included, unless asked for.
TEST(KolviPacketOutput, MasksSecretsUnlessShown) {
  ResSta sta;
  sta.set_ssid("home");
  sta.set_psd("wifi-pass");
  WsPacket packet;
  packet.set_cmd(15299);
  packet.set_type(2);
  packet.set_data(sta.SerializeAsString());
  kolvi::api::MessageMap decoders;
  // Ties the command number to ResSta so that the packet is decoded and its psd field can be told
  // apart as a secret.
  ASSERT_TRUE(decoders.Add("15299=ResSta"));
  using kolvi::proto::Secrets;
  for (Secrets secrets : {Secrets::Masked, Secrets::Shown}) {
    std::string line = kolvi_cli::PacketLine(packet, "T", decoders, secrets);
    std::string json = kolvi_cli::PacketJson(packet, "", decoders, secrets);
    bool shown = secrets == Secrets::Shown;
    EXPECT_EQ(line.find("wifi-pass") != std::string::npos, shown) << line;
    EXPECT_EQ(json.find("wifi-pass") != std::string::npos, shown) << json;
    // The raw data holds the password as well, only in base64, so masking the decoded field alone
    // would still give it away.
    EXPECT_EQ(json.find(kolvi_cli::Base64(packet.data())) != std::string::npos, shown) << json;
    EXPECT_EQ(json.find("\"masked\":true") != std::string::npos, !shown) << json;
  }
  // Three bytes make four characters, and shorter input is padded: two bytes end in one '=', one
  // byte in two. For "a", 01100001 splits into 011000 (Y) and 010000 (Q), giving YQ==.
  EXPECT_EQ(kolvi_cli::Base64("ab"), "YWI=");
  EXPECT_EQ(kolvi_cli::Base64("abc"), "YWJj");
  EXPECT_EQ(kolvi_cli::Base64("a"), "YQ==");
}

}  // namespace
