// kolvi for everyday use: which message a command's packets hold (shown as
// guessed by name, the map file, --as per role), describe and list, and what a script
// trips over: the environment, payloads from files, watch's filters, stats and
// keeping up, completion, and the messages of failures. Processes run on
// 127.0.31.x, each case on an address of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "kolvi/api/messages.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/record/format.h"
#include "options.h"
#include "packet_output.h"
#include "picture_options.h"
#include "support/kolvi_env.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/ws_peer.h"

namespace {

using testing_support::TempDir;

namespace fs = std::filesystem;
using kolvi::api::MessageMap;
using kolvi::api::Role;
using kolvi::api::Source;
using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Simulator;
using testing_support::SimulatorPath;

// The tests keep to numbers of their own because each simulator or listener needs an address
// nobody else holds. Two tables count upward from a start: payloads for send take 11 to 16 and the
// watch cases 20 to 25, so a row added to either moves the end of its range toward numbers used
// elsewhere.
std::string Address(int n) { return "127.0.31." + std::to_string(n); }

// The arguments are taken by value because the program's path is put in front of them. Callers
// pass only what follows the program name, so args[0] in a test's table is the subcommand.
RunResult Kolvi(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), KolviPath());
  return RunCommand(args, std::chrono::seconds(60), input);
}

// kolvi with variables set ("NAME=VALUE"), through env(1).
RunResult KolviWith(std::vector<std::string> env, std::vector<std::string> args,
                    const std::string& input = "") {
  // env reads NAME=VALUE words until the first word without an equals sign and runs that as the
  // program, so the variables must come before the path and the arguments after it. With an empty
  // list kolvi simply runs in the environment env was given, which rows without variables rely on.
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(KolviPath());
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, std::chrono::seconds(60), input);
}

// getline drops the line end and a final newline adds no empty last line, so the size of the
// result is the number of lines printed: "a\nb\n" gives 2 and empty text gives 0. The tests that
// count output lines depend on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An empty part is found in any text, so a table row with an empty expectation would pass whatever
// was printed. Loops whose rows may leave a field empty have to test for that first.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The message is stored serialized and its type is lost, as on the wire. Whatever name appears in
// the output must therefore come from the command, the packet type and the map, not from this
// call.
WsPacket Packet(uint32_t cmd, uint32_t type, const google::protobuf::Message& data) {
  WsPacket p;
  p.set_cmd(cmd);
  p.set_type(type);
  p.set_data(data.SerializeAsString());
  return p;
}

// One MessageMap is changed step by step here, so the order of the checks matters: the guesses are
// checked while it is empty, and the response's type is added only after the output without it has
// been seen.
TEST(KolviPacketOutput, ShowsGuessesAsSuchAndSaysWhenNoMessageIsKnown) {
  ReqSetExp exp;
  exp.set_index(3);
  ComResponse answer;
  answer.set_code(5);
  using kolvi::proto::Secrets;
  MessageMap decoders;
  // Index 3 in field 1 serializes to the two bytes 08 03, which is why the line says 2 bytes. The
  // map is still empty, so the message can only come from the likeness of the command's name to
  // ReqSetExp, and both forms have to mark it as a guess.
  std::string line = kolvi_cli::PacketLine(Packet(10009, 0, exp), "T", decoders, Secrets::Masked);
  std::string json = kolvi_cli::PacketJson(Packet(10009, 0, exp), "", decoders, Secrets::Masked);
  EXPECT_TRUE(Has(line, "data=2 bytes ReqSetExp (by name) {index: 3}")) << line;
  EXPECT_TRUE(Has(json, R"("message":"ReqSetExp","by":"name","decoded":{"index":3})")) << json;
  // The answer has no guess: its data is not labelled with the request's message.
  line = kolvi_cli::PacketLine(Packet(10009, 1, answer), "T", decoders, Secrets::Masked);
  json = kolvi_cli::PacketJson(Packet(10009, 1, answer), "", decoders, Secrets::Masked);
  EXPECT_TRUE(Has(line, "data=2 bytes (no message known) hex=0805")) << line;
  // In JSON an unknown message is shown by the missing key, so a reader can test for "message"
  // instead of comparing its value.
  EXPECT_FALSE(Has(json, "\"message\"")) << json;
  // Given for the response alone, it decodes as given; the request keeps its guess.
  ASSERT_TRUE(decoders.Add("CmdTeleSetExp:response=ComResponse"));
  // The same packet as before, printed again: only the map has changed. The text "(by name)" must
  // now be gone, since the type was given and not guessed.
  line = kolvi_cli::PacketLine(Packet(10009, 1, answer), "T", decoders, Secrets::Masked);
  EXPECT_TRUE(Has(line, "data=2 bytes ComResponse {code: 5}")) << line;
  // Roles are held apart for one command: giving the response leaves the request with its guess,
  // and the notification still has no type, which Find reports as a null pointer.
  EXPECT_EQ(decoders.Find(10009, Role::Request).source, Source::ByName);
  EXPECT_EQ(decoders.Find(10009, Role::Notification).type, nullptr);
  // A reply (type 3) is an answer too.
  EXPECT_EQ(decoders.FindForType(10009, 3).type, ComResponse::descriptor());
  // --emit-defaults: a code of 0 is printed, not left out.
  ComResponse ok;
  // A proto3 field holding its default is not serialized, so this packet's data is empty. It still
  // decodes as a ComResponse, and the last argument decides whether the code appears as 0 or the
  // object is left as {}.
  json = kolvi_cli::PacketJson(Packet(10009, 1, ok), "", decoders, Secrets::Masked, true);
  EXPECT_TRUE(Has(json, R"("decoded":{"code":0})")) << json;
  json = kolvi_cli::PacketJson(Packet(10009, 1, ok), "", decoders, Secrets::Masked);
  EXPECT_TRUE(Has(json, R"("decoded":{})")) << json;
  // No guessing: only what is given or known.
  MessageMap given;
  // Switching guesses off leaves two sources: what the user gave and what is built in. Command
  // 10009 falls back to hex, while the notification 15234 keeps its type because that one is Known
  // and not guessed.
  given.Guess(false);
  line = kolvi_cli::PacketLine(Packet(10009, 0, exp), "T", given, Secrets::Masked);
  EXPECT_TRUE(Has(line, "(no message known) hex=0803")) << line;
  EXPECT_EQ(given.Find(15234, Role::Notification).source, Source::Known);
}

// The rows compare standard output whole and standard error only in part: the output is what a
// script reads, while the hint is for a person and must stay out of it.
TEST(KolviList, FindsByPartNumberAndWritesAStartingMap) {
  struct Case {
    std::vector<std::string> args;
    std::string out, errPart;
  };
  // When nothing matches, the hint offers a shorter beginning of the word that does match
  // something: "exposure" is cut to "exp" among the commands, and "exposures" to "exposure" among
  // the messages. The counts in the hints follow the protocol's names, so a command or message
  // added there can change these rows.
  const Case cases[] = {
      {{"list", "12000"}, "12000 CmdWideOpenCamera CameraWide\n", ""},
      {{"list", "15234"}, "15234 - Notify\n", ""},
      {{"list", "WIDEOPEN"}, "12000 CmdWideOpenCamera CameraWide\n", ""},
      {{"list", "exposure"},
       "",
       "no command name contains \"exposure\"; \"exp\" is in 8: kolvi list exp"},
      {{"list", "--messages", "exposure"}, "ReqSetExposure\n", ""},
      {{"list", "--messages", "exposures"},
       "",
       "\"exposure\" is in 1: kolvi list --messages exposure"},
      {{"list", "--messages", "--json", "reqsetexpo"}, "[\n\"ReqSetExposure\"\n]\n", ""},
  };
  for (const Case& c : cases) {
    RunResult r = Kolvi(c.args);
    // Finding nothing is no error for list: the status stays 0 and the output is empty, also in
    // the rows that expect a hint.
    EXPECT_EQ(r.exitStatus, 0) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    if (!c.errPart.empty()) {
      EXPECT_TRUE(Has(r.err, c.errPart)) << r.err;
    }
  }
  // list --json is a map that --map reads: the guesses, now given.
  RunResult map = Kolvi({"list", "--json"});
  // The run must have succeeded before its output is used, since the same text is written to a
  // file below and read back as a map.
  ASSERT_EQ(map.exitStatus, 0);
  EXPECT_TRUE(
      Has(map.out,
          R"("CmdTeleSetExp": {"cmd": 10009, "module": "CameraTele", "request": "ReqSetExp"})"))
      << map.out;
  TempDir dir{"kolvi-explore"};
  MessageMap decoders;
  // This closes the circle: what list printed is parsed by the same reader that takes a user's map
  // file, so the two formats cannot drift apart unnoticed.
  ASSERT_TRUE(decoders.AddFile(dir.Write("start.json", map.out)));
  EXPECT_EQ(decoders.Find(10009, Role::Request).type, ReqSetExp::descriptor());
  // The type equals the one guessed before, but its source is now Said. Output made with this map
  // would therefore name the message without marking it as a guess.
  EXPECT_EQ(decoders.Find(10009, Role::Request).source, Source::Said);
}

// Rows give a list of parts instead of the whole output, so that wording around them can change. A
// part that holds line ends also fixes that those lines follow each other directly.
TEST(KolviDescribe, MessagesAndCommandsInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> parts;
  };
  // The lower-case rows show that names are matched without regard to case while the answer uses
  // the protocol's spelling: "reqsetexp" prints ReqSetExp. One name may serve several commands, as
  // ReqSetExp does for the tele and the wide camera.
  const Case cases[] = {
      {{"describe", "reqsetexp"},
       {"ReqSetExp is a message of kolvi.proto:\nmessage ReqSetExp {\n  int32 index = 1;\n}\n",
        "Commands that go with it by name (a guess, not the protocol's word):\n"
        "  CmdTeleSetExp (request)\n  CmdWideSetExp (request)\n"}},
      // The enum and the message that its fields use follow it, by the names a
      // user types (no leading dot), in the message and in what it uses.
      {{"describe", "KolviEcho"},
       {"\n  VocalType vocaltype = 1;", "\n  StationModel model = 6;",
        "Its fields use:", "enum VocalType {", "message StationModel {"}},
      {{"describe", "CmdTeleSetExp"},
       {"CmdTeleSetExp is command 10009, module 1 (CameraTele)\n",
        "  request:      ReqSetExp (by name)\n", "  response:     none known\n",
        "\"by name\" is kolvi's guess"}},
      {{"describe", "10009", "--as", "10009:response=ComResponse"},
       {"  response:     ComResponse (as given"}},
      {{"describe", "15234"}, {"15234 is command 15234 (no name), module 9 (Notify)\n"}},
      {{"describe", "astrostate"}, {"AstroState is an enum of kolvi.proto:\nenum AstroState {"}},
  };
  for (const Case& c : cases) {
    RunResult r = Kolvi(c.args);
    EXPECT_EQ(r.exitStatus, 0) << c.args[1] << ": " << r.err;
    for (const std::string& part : c.parts)
      EXPECT_TRUE(Has(r.out, part)) << part << " in " << r.out;
  }
  // A name one letter too long is refused with status 2, unlike in list, where no match is status
  // 0. The error offers names that are near instead of describing one of them.
  RunResult unknown = Kolvi({"describe", "ReqSetExpo"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_TRUE(Has(unknown.err, "ReqSetExpo is no command, message or enum (near: ")) << unknown.err;
  // Enums are among the names near.
  RunResult enumName = Kolvi({"describe", "OperationStat"});
  EXPECT_EQ(enumName.exitStatus, 2);
  EXPECT_TRUE(Has(enumName.err, "(near: OperationState, OperationStateNotify)")) << enumName.err;
  // A fully qualified protobuf type name starts with a dot, so one left in a field's declaration
  // would show as a space followed by a dot. These three messages are searched for that.
  for (const char* type : {"ReqSyncShootingSchedule", "ResGetAstroShootingTime", "KolviEcho"}) {
    RunResult r = Kolvi({"describe", type});
    EXPECT_FALSE(Has(r.out, " .")) << r.out;
  }
}

// The address from the environment, and the ways to get it wrong: all refused
// with status 2 before anything is sent.
TEST(KolviOptions, TheTelescopeFromTheEnvironmentAndConflictsRefused) {
  // First that each subcommand reads the variables at all: a run that did not
  // would go to the default address, which is not on this machine.
  for (const char* sub : {"send", "watch", "record"}) {
    // Both values are malformed on purpose, one as a host and one by its scheme. A subcommand that
    // reads the variable must fail on it with status 2, so the failure itself proves that the
    // variable was read.
    for (const char* env : {"KOLVI_ADDR=no/such", "KOLVI_URL=http://127.0.31.10/"}) {
      std::vector<std::string> args = {sub};
      // send needs a command and record a target. Without them the run could end with status 2
      // over the missing word, and the status would prove nothing about the variable.
      if (std::string(sub) == "send") args.push_back("12000");
      if (std::string(sub) == "record") args.push_back("-");
      RunResult r = KolviWith({env}, args);
      // These are ASSERTs because they return from the test: the runs below rely on the variables
      // being read, and must not start if that has not been shown.
      ASSERT_EQ(r.exitStatus, 2) << sub << " " << env << ": " << r.err;
      // Nine characters are enough to tell the two variables apart: "KOLVI_ADD" and "KOLVI_URL".
      // The error has to name the one that was set.
      ASSERT_TRUE(Has(r.err, std::string(env).substr(0, 9))) << sub << " " << env << ": " << r.err;
    }
  }
  Simulator sim(Address(10));
  // The URL leads to the same simulator as the bare address, so the runs by either variable end up
  // in one log, which is counted at the end.
  std::string url = "ws://" + Address(10) + ":9900/";
  RunResult byAddr = KolviWith({"KOLVI_ADDR=" + Address(10)}, {"send", "12000"});
  EXPECT_EQ(byAddr.exitStatus, 0) << byAddr.err;
  RunResult byUrl = KolviWith({"KOLVI_URL=" + url + "?client_id=env"}, {"send", "12000"});
  EXPECT_EQ(byUrl.exitStatus, 0) << byUrl.err;
  // The command line wins over the environment.
  RunResult over =
      KolviWith({"KOLVI_URL=ws://127.0.31.99:9/"}, {"send", "12000", "--addr", Address(10)});
  // The URL in the environment points to an address that no test listens on, so status 0 can only
  // mean that --addr replaced it. It also shows that a variable and an option together are no
  // conflict.
  EXPECT_EQ(over.exitStatus, 0) << over.err;
  RunResult rec = KolviWith({"KOLVI_ADDR=" + Address(10)}, {"record", "--duration", "0.2", "-"});
  EXPECT_EQ(rec.exitStatus, 0) << rec.err;

  struct Case {
    std::vector<std::string> env, args;
    std::string err;
  };
  // Conflicts are refused within one source only: two options, or two variables. The rows name the
  // live simulator where they can, so that a command wrongly sent by one of them would reach the
  // log and spoil the count below.
  const Case cases[] = {
      {{},
       {"send", "12000", "--addr", Address(10), "--url", url},
       "--addr and --url exclude each other"},
      {{}, {"watch", "--url", url, "--addr", Address(10)}, "--addr and --url exclude each other"},
      {{},
       {"record", "--addr", Address(10), "--url", url, "-"},
       "--addr and --url exclude each other"},
      {{"KOLVI_ADDR=" + Address(10), "KOLVI_URL=" + url},
       {"send", "12000"},
       "KOLVI_ADDR and KOLVI_URL are both set"},
      {{"KOLVI_ADDR=" + Address(10), "KOLVI_URL=" + url},
       {"record", "-"},
       "KOLVI_ADDR and KOLVI_URL are both set"},
      {{"KOLVI_ADDR=" + Address(10) + ":9900"},
       {"watch"},
       "KOLVI_ADDR 127.0.31.10:9900: takes a host alone"},
      {{},
       {"send", "12000", "--addr", Address(10) + ":9900"},
       "--addr 127.0.31.10:9900: takes a host alone, without a port; for another port use --url "
       "ws://127.0.31.10:9900/"},
      {{}, {"record", "--addr", "[::1]:9900", "-"}, "for another port use --url ws://[::1]:9900/"},
      {{}, {"session", "--addr", Address(10), "--url", url}, "--addr and --url exclude each other"},
      {{"KOLVI_ADDR=" + Address(10), "KOLVI_URL=" + url},
       {"session"},
       "KOLVI_ADDR and KOLVI_URL are both set"},
      {{}, {"session", "--addr", Address(10), "--module", "1"}, "--module goes on a line"},
      {{},
       {"snapshot", "--addr", Address(10), "--stream-url", "http://" + Address(10) + ":8092/"},
       "--addr and --stream-url exclude each other"},
      {{},
       {"stream", "--addr", Address(10), "--out", "/nonexistent/s.mjpeg", "--show-secrets"},
       "--show-secrets: not an option of stream"},
      {{"KOLVI_MAP=/nonexistent/map"}, {"watch"}, "KOLVI_MAP: /nonexistent/map: No such file"},
      // Options that mean nothing to a subcommand are not taken.
      {{}, {"watch", "--timeout", "1"}, "--timeout: not an option of watch"},
      {{}, {"watch", "--module", "1"}, "--module: not an option of watch"},
      {{}, {"record", "--json", "-"}, "--json: not an option of record"},
  };
  for (const Case& c : cases) {
    RunResult r = KolviWith(c.env, c.args);
    EXPECT_EQ(r.exitStatus, 2) << c.err << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << c.err << " in " << r.err;
  }
  // Stop comes after the last run, since the log it returns has to cover the refused runs as well
  // as the successful ones.
  std::string log = sim.Stop();
  // The three sends that were meant to go, and none of the refused ones.
  size_t requests = 0;
  // The search goes on one character past each hit, which is enough as the text cannot overlap
  // itself.
  for (size_t at = log.find("recv cmd=12000"); at != std::string::npos;
       at = log.find("recv cmd=12000", at + 1)) {
    ++requests;
  }
  // The three are the runs by KOLVI_ADDR, by KOLVI_URL and by --addr over the environment. The
  // record run adds none, because it sends no command 12000. Another successful send in this test
  // has to raise the number.
  EXPECT_EQ(requests, 3u) << log;
}

// These are spot checks on words a user looks for, including the environment variable, which is
// not an option. The full comparison of help and parser is made from the option table further
// down.
TEST(KolviOptions, HelpListsWhatTheSubcommandTakes) {
  RunResult watch = Kolvi({"watch", "--help"});
  EXPECT_FALSE(Has(watch.out, "--timeout")) << watch.out;
  EXPECT_FALSE(Has(watch.out, "--module")) << watch.out;
  EXPECT_TRUE(Has(watch.out, "--emit-defaults") && Has(watch.out, "--stats")) << watch.out;
  RunResult send = Kolvi({"send", "--help"});
  EXPECT_TRUE(Has(send.out, "--timeout") && Has(send.out, "--module")) << send.out;
  RunResult record = Kolvi({"record", "--help"});
  EXPECT_FALSE(Has(record.out, "--json")) << record.out;
  RunResult describe = Kolvi({"describe", "--help"});
  EXPECT_TRUE(Has(describe.out, "usage: kolvi describe")) << describe.out;
  RunResult session = Kolvi({"session", "--help"});
  EXPECT_FALSE(Has(session.out, "--module")) << session.out;
  EXPECT_TRUE(Has(session.out, "--no-guess") && Has(session.out, "--emit-defaults") &&
              Has(session.out, "KOLVI_ADDR"))
      << session.out;
  RunResult snapshot = Kolvi({"snapshot", "--help"});
  EXPECT_FALSE(Has(snapshot.out, "--client-id")) << snapshot.out;
  EXPECT_TRUE(Has(snapshot.out, "KOLVI_ADDR")) << snapshot.out;
}

// Options that would do nothing in a subcommand, and ones mistaken for another's,
// are refused before anything is dialled, naming the option, the subcommand and
// the near ones it takes. Every run is given a loopback address where nothing
// listens, and ui a loopback port, so that one that were taken went nowhere.
TEST(KolviOptions, OptionsASubcommandDoesNotTakeAreRefusedWithTheNearOnes) {
  const std::string addr = Address(50), listen = Address(50) + ":18080";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The wrong option stands in different places, before and after --addr and with its value joined
  // by an equals sign, because the refusal must not depend on order. Some errors do more than
  // refuse: "--timout" is unknown everywhere and gets a near name, and --module sends the user to
  // the session's lines.
  const Case cases[] = {
      {{"stream", "--out", "/nonexistent/s.mjpeg", "--json", "--addr", addr},
       "kolvi: stream: --json: not an option of stream"},
      {{"ui", "--json", "--addr", addr, "--listen", listen},
       "kolvi: ui: --json: not an option of ui"},
      {{"ui", "--emit-defaults", "--addr", addr, "--listen", listen},
       "kolvi: ui: --emit-defaults: not an option of ui"},
      {{"ui", "--show-secrets", "--addr", addr, "--listen", listen},
       "kolvi: ui: --show-secrets: not an option of ui"},
      {{"snapshot", "--out", "/nonexistent/s.jpg", "--connect-timeout", "3", "--addr", addr},
       "--connect-timeout: not an option of snapshot (near: --timeout)"},
      {{"watch", "--timeout", "3", "--addr", addr},
       "kolvi: watch: --timeout: not an option of watch (near: --connect-timeout)"},
      {{"watch", "--addr", addr, "--timeout=3"}, "--timeout: not an option of watch"},
      {{"record", "--timout", "3", "--addr", addr, "-"},
       "kolvi: record: unknown option --timout (near: --timeout)"},
      {{"list", "--json=yes"}, "kolvi: list: --json takes no value"},
      {{"describe", "--json", "ReqOpenCamera"}, "--json: not an option of describe"},
      {{"send", "12000", "--stats", "--addr", addr}, "--stats: not an option of send"},
      {{"session", "--module", "1", "--addr", addr}, "--module goes on a line"},
      {{"stream", "--url", "ws://" + addr + "/", "--out", "/nonexistent/s.mjpeg"},
       "--url names the control service; the stream's URL is --stream-url"},
  };
  for (const Case& c : cases) {
    // The lambda builds the argument list in place so that the shorter limit of 20 seconds can be
    // passed; the Kolvi helper has a fixed 60. An option that slipped through would start a
    // long-running ui or watch, and the limit bounds that wait.
    RunResult r = RunCommand(
        [&] {
          std::vector<std::string> argv = {KolviPath()};
          argv.insert(argv.end(), c.args.begin(), c.args.end());
          return argv;
        }(),
        std::chrono::seconds(20));
    EXPECT_EQ(r.exitStatus, 2) << c.err << ": " << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << c.err << " in " << r.err;
  }
  // A value that looks like an option is still the value of the option before it.
  RunResult dashed =
      Kolvi({"send", "12000", "ReqOpenCamera", "--hex", "--no-such", "--addr", addr});
  // --hex consumes the next word whatever it looks like, so "--no-such" is a payload here. The run
  // may still fail over that payload or the address, so the status is not checked, only that
  // neither message about options appears.
  EXPECT_FALSE(Has(dashed.err, "--no-such: not an option")) << dashed.err;
  EXPECT_FALSE(Has(dashed.err, "unknown option --no-such")) << dashed.err;
}

// ui's --connect-timeout bounds each try of its link, as watch's does: against a
// telescope that takes the TCP connection and never answers the upgrade, the
// first try of 0.5 s has failed well within 4 s (the default allows 10 s).
TEST(KolviOptions, UiConnectTimeoutBoundsEachTryOfItsLink) {
  testing_support::WsPeer silent(Address(51));  // never accepts: the upgrade waits
  // The port differs from the 18080 used by the other ui runs, and the shell command below takes
  // it from this string by cutting everything up to the last colon.
  std::string listen = Address(51) + ":18081";
  // The shell starts ui in the background with its output thrown away, waits 4 seconds, then opens
  // a TCP connection through bash's /dev/tcp and asks for the state. HTTP/1.0 lets the server
  // close after the answer, which ends cat. The kill follows a semicolon, not &&, so that ui is
  // stopped also when the request fails.
  RunResult r = RunCommand(
      {"bash", "-c",
       "\"$1\" ui --addr \"$2\" --listen \"$3\" --connect-timeout 0.5 >/dev/null 2>&1 & "
       "pid=$!; sleep 4; exec 3<>\"/dev/tcp/$2/${3##*:}\" && "
       "printf 'GET /api/state HTTP/1.0\\r\\nHost: %s\\r\\n\\r\\n' \"$3\" >&3 && cat <&3; "
       "kill $pid; wait $pid",
       "bash", KolviPath(), Address(51), listen},
      std::chrono::seconds(30));
  EXPECT_TRUE(Has(r.out, "\"link\":{\"state\":")) << r.out << r.err;
  // A cause that is not empty means a try has already failed, and an attempt other than 1 means
  // that ui has gone on to another. With the default of 10 seconds the first try would still be
  // waiting at this point.
  EXPECT_FALSE(Has(r.out, "\"cause\":\"\"")) << r.out;
  EXPECT_FALSE(Has(r.out, "\"attempt\":1,")) << r.out;
}

// A value for each option that takes one, good for every subcommand that takes it.
const std::map<std::string, std::string>& SampleValues() {
  // An option that takes a value and is added to the table needs an entry here, or the test of the
  // table stops with "no sample value". The map is a function's static, so the returned reference
  // stays good until the process ends.
  static const std::map<std::string, std::string> values = {
      {"--addr", "127.0.31.50"},
      {"--url", "ws://127.0.31.50:9900/"},
      {"--client-id", "t"},
      {"--connect-timeout", "2"},
      {"--timeout", "2"},
      {"--module", "3"},
      {"--as", "12000=ReqOpenCamera"},
      {"--map", "/nonexistent/map.json"},  // read after the options, not for --help
      {"--reply", "ComResponse"},
      {"--hex", "0802"},
      {"--watch", "1"},
      {"--cmd", "12000"},
      {"--type", "notification"},
      {"--count", "2"},
      {"--duration", "1"},
      {"--grace", "1"},
      {"--listen", "127.0.31.50:18080"},
      {"--out", "/nonexistent/out"},
      {"--stream-url", "http://127.0.31.50:8092/"},
      {"--max-frame-size", "1M"},
      {"--interval", "1"},
      {"--frames", "2"},
      {"--record-dir", "/nonexistent"},
  };
  return values;
}

// The table of options is what each subcommand's parser takes and its --help
// lists, both ways: an option in the table that the parser refused, or that the
// help leaves out, fails, and so does one the help names that is not in it.
TEST(KolviOptions, TheTableIsWhatEachSubcommandTakesAndLists) {
  for (const kolvi_cli::SubcommandOptions& sub : kolvi_cli::OptionTable()) {
    std::string name(sub.subcommand);
    // The help text is read once for each subcommand and compared with the table in both
    // directions: the options loop goes from table to help and parser, the last loop from help to
    // table.
    RunResult help = Kolvi({name, "--help"});
    ASSERT_EQ(help.exitStatus, 0) << name << ": " << help.err;
    // The options each line of the help begins with, and every one it names.
    std::set<std::string> listed, named;
    for (const std::string& line : Lines(help.out)) {
      size_t first = line.find_first_not_of(' ');
      // Each line is searched for every "--", not just the first, because a description may
      // mention another option. The next search starts two characters on, past the dashes just
      // found.
      for (size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
        // The name ends at the first character that is neither a small letter nor a hyphen, so "
        // --map FILE" yields "--map". If the name runs to the end of the line, end is npos and
        // substr takes the rest. An option with a digit in its name would be cut short here.
        size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
        named.insert(line.substr(at, end - at));
        // Only an option that opens an indented line counts as listed. In "  --map FILE" both
        // first and at are 2, so it is; one in the usage line or within a description is merely
        // named and need not belong to this subcommand.
        if (at == first && first > 0) listed.insert(line.substr(at, end - at));
      }
    }
    // Help is not held against the table, so it is taken out before the comparison from help to
    // table.
    listed.erase("--help");
    for (const kolvi_cli::OptionSpec& o : sub.options) {
      std::string option(o.name);
      // A row with a refusal is in the table only to give a better error than "unknown option". It
      // is tried with a value and must fail with that very text; the checks for accepted options
      // do not apply to it.
      if (!o.refusal.empty()) {
        RunResult r = Kolvi({name, option, "1"});
        EXPECT_EQ(r.exitStatus, 2) << name << " " << option;
        EXPECT_TRUE(Has(r.err, std::string(o.refusal))) << name << " " << option << ": " << r.err;
        continue;
      }
      EXPECT_TRUE(named.contains(option)) << name << " --help does not name " << option;
      std::vector<std::string> args = {name, option};
      // The value has to be one the parser accepts, since a bad sample would fail this test just
      // as a missing option would. Options without a value get none, or the next word would be
      // left over as an argument.
      if (o.value != kolvi_cli::OptionValue::None) {
        auto sample = SampleValues().find(option);
        ASSERT_NE(sample, SampleValues().end()) << "no sample value for " << option;
        args.push_back(sample->second);
      }
      // With --help last, the parser has to get past the option first, and the run then prints the
      // usage and ends. That is how options such as --out and --listen can be tried without
      // writing a file or opening a port.
      args.push_back("--help");
      RunResult r = Kolvi(args);
      EXPECT_EQ(r.exitStatus, 0) << name << " " << option << ": " << r.err;
      EXPECT_TRUE(Has(r.out, "usage: kolvi " + name)) << name << " " << option << ": " << r.out;
    }
    for (const std::string& option : listed) {
      // The other direction: a help line for an option that was dropped from the table, or never
      // put there, is found here.
      bool inTable = std::ranges::any_of(
          sub.options, [&](const kolvi_cli::OptionSpec& o) { return o.name == option; });
      EXPECT_TRUE(inTable) << name << " --help lists " << option << ", not in the table";
    }
  }
}

// Where snapshot and stream go, read in this process: a test that let them dial
// would reach the default address if the environment were not read.
TEST(KolviPictureOptions, TheTelescopeFromKolviAddrOnly) {
  struct Case {
    std::string addr, url;  // KOLVI_ADDR, KOLVI_URL; empty: unset
    std::vector<std::string> words;
    std::string want;  // the stream's URL, or a part of the error
  };
  // An IPv6 host must be put in brackets in the URL, as in the row with ::1. Where --stream-url is
  // given, the broken KOLVI_ADDR must not matter, while the same value without the option is an
  // error. That pair shows that an option spares the variable from being checked.
  const Case cases[] = {
      {"", "", {}, "http://192.168.88.1:8092/secondstream"},
      {Address(40), "", {}, "http://127.0.31.40:8092/secondstream"},
      // KOLVI_URL names the control service: not read, and not a conflict.
      {Address(40), "ws://127.0.31.41:9900/", {}, "http://127.0.31.40:8092/secondstream"},
      {"", "ws://127.0.31.41:9900/", {}, "http://192.168.88.1:8092/secondstream"},
      {Address(40), "", {"--addr", "::1"}, "http://[::1]:8092/secondstream"},
      {"no/such", "", {"--stream-url", "http://127.0.31.42/s"}, "http://127.0.31.42/s"},
      {"no/such", "", {}, "KOLVI_ADDR no/such: invalid address"},
      {"",
       "",
       {"--addr", Address(40), "--stream-url", "http://127.0.31.42/s"},
       "exclude each other"},
      {"", "", {"--client-id", "x"}, "--client-id: not an option"},
      {"", "", {"--module", "1"}, "!"},  // not taken: the subcommand refuses it
  };
  for (const Case& c : cases) {
    // Both variables are set or cleared for every row, because they belong to this process: a
    // value from the row before, or from the shell that started the tests, would otherwise decide
    // the result. The third argument of setenv makes it overwrite.
    c.addr.empty() ? ::unsetenv("KOLVI_ADDR") : ::setenv("KOLVI_ADDR", c.addr.c_str(), 1);
    c.url.empty() ? ::unsetenv("KOLVI_URL") : ::setenv("KOLVI_URL", c.url.c_str(), 1);
    kolvi_cli::PictureOptions options;
    kolvi_cli::Args args(c.words);
    bool taken = true;
    while (!args.Done() && taken) taken = kolvi_cli::ParsePictureOption(args, options);
    std::string got;
    // The outcomes are asked for in order: first a word the parser left alone, then a word it took
    // but found wrong, then what FinishPictureOptions objects to. The URL is read only when all
    // three have passed. --module ends as "!" and --client-id with an error text, so the rows tell
    // the first two apart.
    if (!taken) {
      got = "!";
    } else if (args.failed()) {
      got = args.error();
    } else if (auto bad = kolvi_cli::FinishPictureOptions(options)) {
      got = *bad;
    } else {
      got = options.Url();
    }
    EXPECT_TRUE(Has(got, c.want)) << c.want << " from " << c.addr << " " << c.url << ": " << got;
  }
  ::unsetenv("KOLVI_ADDR");
  ::unsetenv("KOLVI_URL");
}

// send --watch and session decode by the same map as watch, and take a payload
// from a file; a session refuses - as one, its standard input being the lines.
TEST(KolviSendWatchAndSession, TheMapAndPayloadFilesAsForSend) {
  TempDir dir{"kolvi-explore"};
  // The encode type is field 2, so its tag is the byte 10, and the value 2 makes the payload 10
  // 02. Both simulators' logs are searched for hex=1002 to show that the file's contents were sent
  // and not its name.
  std::string open = dir.Write("open.json", R"({"rtspEncodeType": 2})");
  std::string map = dir.Write(
      "map.json",
      R"({"15234": {"notification": "ResCommon"}, "12001": {"response": "ComResponse"}})");
  {
    // The block ends this simulator before the session part begins, and lets the second one use
    // the same variable names.
    Simulator sim(Address(40));
    RunResult r = Kolvi({"send", "--addr", Address(40), "12000", "ReqOpenCamera", "@" + open,
                         "--watch", "0.5", "--map", map});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    auto lines = Lines(r.out);
    // One line is the answer to the command and the other the notification that arrives during the
    // half second of --watch. The second must be decoded by the map file, as ResCommon.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(Has(lines[1],
                    " cmd=15234 module=9 type=notification data=4 bytes ResCommon "
                    "{cmd: 2 code: 1}"))
        << lines[1];
    std::string log = sim.Stop();
    EXPECT_TRUE(Has(log, "recv cmd=12000 ") && Has(log, "hex=1002")) << log;
  }
  Simulator sim(Address(41));
  // The four lines take different ways: a payload file, a refused "-", a reply type given on the
  // line itself, and a command written as JSON. The errors and the JSON output name lines by their
  // place in this text, counted from 1, so a line put in between shifts the numbers below.
  const std::string input = "12000 ReqOpenCamera @" + open +
                            "\n"
                            "12000 ReqOpenCamera -\n"
                            "12000 --reply ComResponse\n"
                            "{\"cmd\": 12001}\n";
  RunResult r = KolviWith({"KOLVI_MAP=" + map},
                          {"session", "--addr", Address(41), "--json", "--emit-defaults",
                           "--keep-going", "--grace", "0.3"},
                          input);
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_TRUE(Has(r.err, "standard input line 2: - (standard input) is no payload here")) << r.err;
  // The first matching line is returned, or an empty string. Since each part looked for in the
  // result is not empty, a missing line fails the check instead of passing it.
  auto lineOf = [&](const std::string& part) {
    for (const std::string& line : Lines(r.out)) {
      if (Has(line, part)) return line;
    }
    return std::string();
  };
  EXPECT_TRUE(Has(lineOf(R"("line":1,"cmd":12000,)"), R"("data":"")")) << r.out;
  EXPECT_TRUE(Has(r.out, R"("message":"ResCommon","decoded":{"cmd":2,"code":1})")) << r.out;
  EXPECT_TRUE(
      Has(lineOf(R"("line":3,"cmd":12000,)"), R"("message":"ComResponse","decoded":{"code":0})"))
      << r.out;
  EXPECT_TRUE(
      Has(lineOf(R"("line":4,"cmd":12001,)"), R"("message":"ComResponse","decoded":{"code":0})"))
      << r.out;
  std::string log = sim.Stop();
  EXPECT_TRUE(Has(log, "hex=1002")) << log;
  EXPECT_TRUE(Has(log, "recv cmd=12001")) << log;
}

TEST(KolviSend, PayloadsFromStandardInputOrAFile) {
  TempDir dir{"kolvi-explore"};
  std::string json = dir.Write("open.json", R"({"binning": true, "rtspEncodeType": 2})");
  std::string text = dir.Write("open.txt", "binning: true\nrtsp_encode_type: 3\n");
  // The hex file has blanks and line ends between the bytes; they must be dropped, so that this
  // reads as 08011004.
  std::string hex = dir.Write("open.hex", "08 01\n10 04\n");
  struct Case {
    std::vector<std::string> args;
    std::string input, simSees;
  };
  // Binning is field 1 and the encode type field 2, so true and 2 become 08 01 10 02. JSON uses
  // the name rtspEncodeType and the text format rtsp_encode_type for the same field. The line end
  // in the expected text fixes where the payload stops: a longer one starting with the same bytes
  // would not match.
  const Case cases[] = {
      {{"12000", "ReqOpenCamera", "-"}, R"({"rtspEncodeType": 1})", "hex=1001\n"},
      {{"12000", "ReqOpenCamera", "@" + json}, "", "hex=08011002\n"},
      {{"12000", "ReqOpenCamera", "@" + text, "--text"}, "", "hex=08011003\n"},
      {{"12000", "ReqOpenCamera", "-", "--text"}, "rtsp_encode_type: 5", "hex=1005\n"},
      {{"12000", "--hex", "@" + hex}, "", "hex=08011004\n"},
      {{"12000", "ReqOpenCamera", "--hex", "-"}, "1006\n", "hex=1006\n"},
  };
  int host = 11;
  for (const Case& c : cases) {
    // The simulator must be up before kolvi dials it, and it takes the number before the next line
    // moves it on, so both use the same address.
    Simulator sim(Address(host));
    std::vector<std::string> args = {"send", "--addr", Address(host++)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Kolvi(args, c.input);
    EXPECT_EQ(r.exitStatus, 0) << c.args.back() << ": " << r.err;
    std::string log = sim.Stop();
    EXPECT_TRUE(Has(log, c.simSees)) << c.simSees << " in " << log;
  }
  // Neither of these two runs is given an address: the payload has to be refused with status 2
  // while it is being read or parsed. The error names the file in one and the field with its value
  // in the other.
  RunResult missing = Kolvi({"send", "12000", "ReqOpenCamera", "@" + dir.Path("none.json")});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_TRUE(Has(missing.err, "none.json: No such file or directory")) << missing.err;
  RunResult badFile = Kolvi({"send", "12000", "ReqOpenCamera", "-"}, R"({"binning": "yes"})");
  EXPECT_EQ(badFile.exitStatus, 2);
  EXPECT_TRUE(Has(badFile.err, "binning: \"yes\" is no bool")) << badFile.err;
}

TEST(KolviWatch, TypeFilterRelativeTimesAndTheMapAcrossSubcommands) {
  TempDir dir{"kolvi-explore"};
  std::string map = dir.Write("map.json", R"({"15234": {"notification": "ResCommon"}})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lineParts;  // one a line, in order
  };
  // The "greet" simulator sends a response for 12000 and then a notification for 15234. Asking for
  // one notification therefore shows that --count counts packets that pass the filter. The same
  // four bytes read as ResCommon {cmd: 1 code: 1} or as StreamType {stream_type: 1 cam_id: 1}, so
  // the name printed tells which source of types was used.
  const Case cases[] = {
      {{"--type", "notification", "--count", "1"}, {" cmd=15234 module=9 type=notification "}},
      {{"--type", "response,reply", "--count", "1"},
       {" cmd=12000 CmdWideOpenCamera module=2 type=response"}},
      {{"--count", "2", "--map", map},
       {"type=response", "data=4 bytes ResCommon {cmd: 1 code: 1}"}},
      // --as for the response alone leaves the notification as it is known.
      {{"--count", "2", "--as", "15234:response=ResCommon"},
       {"type=response", "data=4 bytes StreamType {stream_type: 1 cam_id: 1}"}},
      {{"--count", "2", "--as", "15234:notification=ResCommon", "--map", map, "--no-guess"},
       {"type=response", "ResCommon {cmd: 1 code: 1}"}},
      {{"--count", "1", "--type", "notification", "--json", "--since-start"}, {"\"t\":0."}},
  };
  int host = 20;
  for (const Case& c : cases) {
    Simulator sim(Address(host), "greet");
    std::vector<std::string> args = {"watch", "--addr", Address(host++)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Kolvi(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    auto lines = Lines(r.out);
    // The number of lines is asserted before the loop because the loop indexes lineParts by the
    // position of the line.
    ASSERT_EQ(lines.size(), c.lineParts.size()) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(Has(lines[i], c.lineParts[i])) << c.lineParts[i] << " in " << lines[i];
    }
  }
  // Relative times: seconds since watch connected, not the clock.
  Simulator sim(Address(30), "greet");
  RunResult since = Kolvi(
      {"watch", "--addr", Address(30), "--count", "1", "--since-start", "--type", "notification"});
  ASSERT_EQ(since.exitStatus, 0) << since.err;
  // Under a second after connecting, a relative time starts with "0.", which a time of day would
  // not.
  EXPECT_EQ(since.out.substr(0, 2), "0.") << since.out;
  EXPECT_TRUE(Has(since.out, " cmd=15234 ")) << since.out;
  // KOLVI_MAP, and send decoding the answer by it.
  RunResult env = KolviWith({"KOLVI_MAP=" + map}, {"watch", "--addr", Address(30), "--count", "2"});
  EXPECT_TRUE(Has(env.out, "ResCommon {cmd: 1 code: 1}")) << env.out;
  std::string answerMap = dir.Write("answer.json", R"({"12000": {"response": "ComResponse"}})");
  // The command is given in small letters and without a payload. The response type comes from the
  // map alone, and --emit-defaults makes its code of 0 visible.
  RunResult send = Kolvi({"send", "--addr", Address(30), "--json", "--emit-defaults", "--map",
                          answerMap, "cmdwideopencamera"});
  EXPECT_EQ(send.exitStatus, 0) << send.err;
  EXPECT_TRUE(Has(send.out, R"("message":"ComResponse","decoded":{"code":0}})")) << send.out;
  RunResult badType = Kolvi({"watch", "--addr", Address(30), "--type", "answer"});
  EXPECT_EQ(badType.exitStatus, 2);
  EXPECT_TRUE(Has(badType.err, "unknown type answer")) << badType.err;
}

// Into a pipe watch keeps up as record does: all of the 10,001-packet burst is
// printed. --live drops instead, and counts what it dropped.
TEST(KolviWatch, IntoAPipeNothingIsDropped) {
  // This must equal the number of packets "greet-flood" sends, since watch is told to stop after
  // that many and the sums below are compared with it.
  constexpr uint64_t kSent = 10001;
  for (bool live : {false, true}) {
    Simulator sim(Address(live ? 32 : 31), "greet-flood");
    std::vector<std::string> args = {"watch",  "--addr",  Address(live ? 32 : 31),
                                     "--json", "--count", std::to_string(kSent)};
    if (live) args.push_back("--live");
    RunResult r = Kolvi(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    uint64_t printed = 0, dropped = 0;
    // The summary has to be the first thing on standard error, because sscanf matches from the
    // start. A result other than 2 means that the text differs, and the counters would then say
    // nothing.
    ASSERT_EQ(std::sscanf(r.err.c_str(), "kolvi watch: %lu packets printed, %lu dropped", &printed,
                          &dropped),
              2)
        << r.err;
    // This holds in both modes: a packet is either printed or counted as dropped, so none vanishes
    // unreported. The lines on standard output must agree with the printed count.
    EXPECT_EQ(printed + dropped, kSent) << r.err;
    EXPECT_EQ(Lines(r.out).size(), printed);
    // With --live the number dropped depends on how fast the pipe is read, so it is not checked. A
    // fast run may drop none.
    if (!live) {
      EXPECT_EQ(dropped, 0u) << r.err;
    }
  }
}

TEST(KolviWatch, StatsAreJsonLinesWhenPiped) {
  Simulator sim(Address(33), "greet");
  // Past a second: one view when it is due and one at the end.
  RunResult r = Kolvi({"watch", "--addr", Address(33), "--stats", "--duration", "1.5"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto lines = Lines(r.out);
  // The run lasts 1.5 seconds, so one view falls due after the first second and the closing one
  // follows at the end.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.substr(0, 9), "{\"time\":\"") << line;
    // The leading total of 2 counts the whole stream, one response and one notification. The
    // commands then follow with a total of 1 each, and 15234 has no name field because the command
    // has no name.
    EXPECT_TRUE(
        Has(line, ",\"total\":2,\"commands\":[{\"cmd\":12000,\"name\":\"CmdWideOpenCamera\","))
        << line;
    EXPECT_TRUE(Has(line, "{\"cmd\":15234,\"rate\":")) << line;
    EXPECT_TRUE(Has(line, ",\"total\":1,\"last\":\"")) << line;
  }
  EXPECT_TRUE(Has(r.err, "kolvi watch: 2 packets counted, 0 dropped")) << r.err;
}

TEST(KolviRecord, ToStandardOutputUnderOnePrefix) {
  Simulator sim(Address(34), "greet");
  RunResult one = Kolvi({"record", "--addr", Address(34), "--count", "1", "-"});
  ASSERT_EQ(one.exitStatus, 0) << one.err;
  auto lines = Lines(one.out);
  // One recorded packet makes two lines, as the header comes first. Standard output must hold
  // nothing else, or the recording could not be piped on to a reader.
  ASSERT_EQ(lines.size(), 2u) << one.out;
  EXPECT_TRUE(Has(lines[0], "{\"format\":\"kolvi-recording\"")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "\"dir\":\"in\"")) << lines[1];
  // Every message on standard error must open with the same 14 characters, the subcommand's name
  // with its colon and blank, so that a script can tell whose message it is.
  for (const std::string& line : Lines(one.err)) {
    EXPECT_EQ(line.substr(0, 14), "kolvi record: ") << line;
  }
  EXPECT_TRUE(Has(one.err, "kolvi record: connected to ws://127.0.31.34:9900/?client_id=kolvi"))
      << one.err;
  EXPECT_TRUE(Has(one.err, "kolvi record: 1 message recorded on standard output over ")) << one.err;
  EXPECT_TRUE(Has(one.err, " s (1 packet, 0 that are no packet; 1 in, 0 out)")) << one.err;
  RunResult two =
      Kolvi({"record", "--addr", Address(34), "--count", "2", "--map", "/nonexistent/map", "-"});
  EXPECT_EQ(two.exitStatus, 2) << two.err;  // --map takes its value (it once read past the end)
  EXPECT_TRUE(Has(two.err, "--map: /nonexistent/map: No such file")) << two.err;
}

// A declined upgrade says what the server answered, where kolvi dials itself.
TEST(KolviHandshake, ADeclinedUpgradeShowsTheHttpStatus) {
  Simulator sim(Address(35), "handshake-403");
  // One simulator declines all four runs in turn. watch is tried with and without --live, so that
  // both ways of running it are held to the same message.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"record", "--addr", Address(35), "-"},
        std::vector<std::string>{"watch", "--addr", Address(35)},
        std::vector<std::string>{"watch", "--live", "--addr", Address(35)},
        std::vector<std::string>{"send", "12000", "--addr", Address(35)}}) {
    RunResult r = Kolvi(args);
    // Status 1 stands for a failure while running, here the server's refusal; the refused options
    // and payloads in the other tests end with 2.
    EXPECT_EQ(r.exitStatus, 1) << args[0];
    EXPECT_TRUE(Has(r.err,
                    "ws dial ws://127.0.31.35:9900/?client_id=kolvi: the server declined "
                    "the WebSocket upgrade: HTTP 403 Forbidden"))
        << args[0] << ": " << r.err;
  }
}

TEST(KolviReplay, NotesInARecordingArePassedOverAndAMissingFileSaysWhy) {
  // The header, a packet and a gap each carry a "note" the format does not define, once as text,
  // once as an object and once as a number. The reader must pass over it whatever its type.
  std::istringstream in(
      R"({"format":"kolvi-recording","version":1,"address":"a","start":"s","mode":"client","note":"mine"})"
      "\n"
      R"({"time":"x","t":0.5,"dir":"in","raw":"CAIQAw==","note":{"who":"me"}})"
      "\n"
      R"({"time":"x","t":4.5,"event":"gap","down_s":3.25,"cause":"connection closed: x","note":1})"
      "\n");
  auto recording = kolvi::recording::ParseRecording(in);
  ASSERT_TRUE(recording) << recording.error().message();
  // Only the packet line becomes an entry; the header and the gap do not count as one.
  EXPECT_EQ(recording->entries.size(), 1u);
  ASSERT_EQ(recording->gaps.size(), 1u);
  EXPECT_EQ(recording->gaps[0].line, 3u);
  EXPECT_EQ(recording->gaps[0].downSeconds, 3.25);
  EXPECT_EQ(recording->gaps[0].cause, "connection closed: x");
  // This runs the simulator, not kolvi, as it is the program that replays a recording. The file is
  // missing, so it has to stop with status 2 and the system's reason.
  RunResult missing =
      RunCommand({SimulatorPath(), "--addr", Address(36), "--replay", "/nonexistent/rec"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_TRUE(Has(missing.err, "/nonexistent/rec: cannot open: No such file or directory"))
      << missing.err;
}

// Completion as bash runs it: COMP_WORDS set, _kolvi called, COMPREPLY printed.
TEST(KolviCompletion, OffersWhatEachSubcommandTakes) {
  TempDir dir{"kolvi-explore"};
  // An empty file is enough: it stands for any file name that completion might offer. Rows expect
  // it where a file belongs and forbid it where a value is something else.
  dir.Write("session.jsonl", "");
  struct Case {
    std::vector<std::string> words;  // after kolvi; the last is being completed
    std::vector<std::string> want, notWant;
  };
  // Bash splits the typed line at ":" and "=" as well as at blanks, so "--as 12000:re" reaches the
  // function as three words, and some rows spell it that way. A comma does not split, so after
  // "15234,CmdWideOpen" the offer must repeat the "15234," or bash would replace it.
  const Case cases[] = {
      {{"record", "--j"}, {}, {"--json"}},
      {{"record", "--"}, {"--listen", "--emit-defaults", "--map"}, {"--json", "--module"}},
      {{"watch", "--"}, {"--stats", "--type", "--since-start"}, {"--timeout", "--module"}},
      {{"watch", "--cmd", "CmdWideOpen"}, {"CmdWideOpenCamera"}, {}},
      {{"watch", "--cmd", "15234,CmdWideOpen"}, {"15234,CmdWideOpenCamera"}, {}},
      {{"watch", "--type", "noti"}, {"notification"}, {}},
      {{"record", "--as", ""}, {"CmdWideOpenCamera"}, {"session.jsonl"}},
      {{"record", "--listen", ""}, {}, {"session.jsonl"}},
      {{"record", "--as", "12000", ":", "re"}, {"request", "response"}, {"session.jsonl"}},
      {{"record", "--as", "12000", "=", "ReqOpenCam"}, {"ReqOpenCamera"}, {}},
      {{"record", "sess"}, {"session.jsonl"}, {}},
      {{"describe", "ReqSetExpo"}, {"ReqSetExposure"}, {}},
      {{"s"}, {"send", "session", "snapshot", "stream"}, {"watch"}},
      {{"send", "--"}, {"--watch", "--cmd", "--map", "--emit-defaults"}, {"--grace"}},
      {{"session", "--"}, {"--grace", "--keep-going", "--no-guess", "--timeout"}, {"--module"}},
      {{"session", "sess"}, {"session.jsonl"}, {}},
      {{"snapshot", "--"},
       {"--addr", "--stream-url", "--interval"},
       {"--url", "--map", "--frames"}},
      {{"stream", "--"}, {"--out", "--frames"}, {"--count", "--module"}},
      {{"stream", "--out", "sess"}, {"session.jsonl"}, {}},
      {{""}, {"ui", "send", "--help"}, {"--completion-table"}},
      {{"ui", "--"},
       {"--connect-timeout", "--listen", "--record-dir", "--require-token", "--stream-url"},
       {"--json", "--emit-defaults"}},
      {{"watch", "--co"}, {"--connect-timeout", "--count"}, {}},
      {{"ui", "--record-dir", ""}, {"sub"}, {"session.jsonl"}},
      {{"ui", "--listen", "127.0.0.1:8080", "--record-dir", "=", "s"}, {"sub"}, {"session.jsonl"}},
      {{"send", "--timeout", "3", "12"}, {}, {"session.jsonl"}},
      {{"send", "--timeout", "3", "CmdWideOpenCam"}, {"CmdWideOpenCamera"}, {}},
  };
  // The directory has to exist before the rows run: --record-dir must offer it and leave out the
  // file beside it.
  fs::create_directory(dir.Path("sub"));
  // The path is made absolute because the shell changes into the temporary directory before it
  // sources the script.
  std::string script = fs::absolute(KOLVI_COMPLETION_PATH).string();
  auto complete = [&](const std::vector<std::string>& words) {
    // The shell takes the directory and the script off its arguments by shift, so what remains is
    // kolvi's path and the words. The word being completed is the last: for "record --j" there are
    // three words and COMP_CWORD is 2. An empty COMPREPLY still prints one empty line, which
    // equals no word asked for.
    std::vector<std::string> argv = {"bash",
                                     "-c",
                                     "cd \"$1\" && shift && source \"$1\" && shift && "
                                     "COMP_WORDS=(\"$@\") && COMP_CWORD=$((${#COMP_WORDS[@]}-1)) "
                                     "&& _kolvi && printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     "bash",
                                     dir.Path(""),
                                     script,
                                     KolviPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunCommand(argv, std::chrono::seconds(30));
  };
  // For each subcommand, "--" offers exactly the options its parser takes.
  for (const kolvi_cli::SubcommandOptions& sub : kolvi_cli::OptionTable()) {
    RunResult r = complete({std::string(sub.subcommand), "--"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::set<std::string> offered, want = {"--help"};
    for (const std::string& w : Lines(r.out)) offered.insert(w);
    for (const kolvi_cli::OptionSpec& o : sub.options) {
      // Options that are in the table only to be refused must not be offered, so they stay out of
      // the expected set. As whole sets are compared, an option too many fails as well as one too
      // few.
      if (o.refusal.empty()) want.insert(std::string(o.name));
    }
    EXPECT_EQ(offered, want) << sub.subcommand;
  }
  for (const Case& c : cases) {
    RunResult r = complete(c.words);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    auto offered = Lines(r.out);
    // Whole words are compared here, not parts as Has does: "--cmd" must be offered itself and not
    // merely occur within a longer word.
    auto has = [&](const std::string& w) { return std::ranges::find(offered, w) != offered.end(); };
    for (const std::string& w : c.want)
      EXPECT_TRUE(has(w)) << w << " for " << c.words.back() << ":\n" << r.out;
    for (const std::string& w : c.notWant) EXPECT_FALSE(has(w)) << w << " for " << c.words.back();
  }
}

}  // namespace
