// The named command table and the facade's typed request.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kolvi/api/client.h"
#include "kolvi/api/commands.h"
#include "kolvi/proto/kolvi.pb.h"
#include "support/process.h"
#include "support/ws_peer.h"

namespace {

using namespace kolvi::api;

// Each entry is looked up in both directions, so a table whose two lookups disagree fails at the
// entry concerned.
TEST(NamedCommands, EveryNameRoundTripsAndNumbersAreUnique) {
  auto all = NamedCommands();
  // Pins the length of the table: adding or removing a command means changing this number too.
  ASSERT_EQ(all.size(), 135u);
  std::set<uint32_t> numbers;
  std::set<std::string_view> names;
  for (const NamedCommand& c : all) {
    // insert reports false in second for a value already present, which is how a duplicate shows.
    EXPECT_TRUE(numbers.insert(c.number).second) << c.number;
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(CommandName(c.number), c.name);
    EXPECT_EQ(CommandNumber(c.name), c.number) << c.name;
    EXPECT_NE(ModuleIDForCmd(c.number), ModuleNone) << c.name;
  }
  // The constants and the table are the same list.
  EXPECT_EQ(CommandName(CmdWideOpenCamera), "CmdWideOpenCamera");
  EXPECT_EQ(CmdWideOpenCamera, 12000u);
  EXPECT_EQ(CommandNumber("NotifyTemperature"), 15243u);
  EXPECT_EQ(CommandName(CmdTaskGetDeviceState), "CmdTaskGetDeviceState");
  EXPECT_EQ(CommandName(CmdTeleOpenCamera), "CmdTeleOpenCamera");
}

TEST(NamedCommands, UnnamedNumbersAndNamesFindNothing) {
  // 15234 is a number the simulator does send, as the camprobe tests see in the debug log, yet it
  // has no name in the table.
  for (uint32_t cmd : {0u, 9999u, 10043u, 15234u, 99999u, 0xFFFFFFFFu}) {
    EXPECT_EQ(CommandName(cmd), "") << cmd;
  }
  // The lookup is exact: other case, a trailing blank, the number as text and a mere prefix all
  // miss.
  for (std::string_view name : {"", "cmdwideopencamera", "CmdWideOpenCamera ", "12000", "Cmd"}) {
    EXPECT_EQ(CommandNumber(name), std::nullopt) << name;
  }
}

TEST(TelescopeRequest, EncodesTheRequestAndDecodesTheAnswer) {
  testing_support::Simulator sim("127.0.22.1");
  Telescope telescope("req-test");
  ASSERT_TRUE(telescope.Connect("127.0.22.1"));
  ReqOpenCamera open;
  open.set_rtsp_encode_type(2);
  auto reply = telescope.Request<ComResponse>(CmdWideOpenCamera, open);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->code(), 0);
  (void)telescope.Close();
  // The simulator's log shows what arrived on the wire: the two data bytes are one tag byte and
  // one byte for the value 2.
  std::string log = sim.Stop();
  EXPECT_NE(log.find("recv cmd=12000 module=2 type=0 data=2 bytes client_id=req-test "
                     "{rtsp_encode_type: 2}"),
            std::string::npos)
      << log;
}

TEST(TelescopeRequest, RefusesARequestThatDoesNotEncodeWithoutSending) {
  Telescope telescope("req-test");  // never connected: an attempt to send would say so
  KolviEcho echo;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so the string field cannot
  // be encoded.
  echo.set_name("\xC3\x28");
  auto reply = telescope.Request<ComResponse>(CmdWideOpenCamera, echo);
  ASSERT_FALSE(reply);
  // The kind matters as much as the failure: an unconnected telescope would fail any request, only
  // not with EncodeFailed.
  EXPECT_EQ(reply.error().kind(), kolvi::ErrorKind::EncodeFailed);
  EXPECT_NE(reply.error().message().find("name is not valid UTF-8"), std::string::npos)
      << reply.error().message();
}

TEST(TelescopeRequest, AnAnswerThatDoesNotDecodeIsDecodeFailed) {
  testing_support::WsPeer peer("127.0.22.2");
  Telescope telescope("req-test");
  // The peer needs its own thread because Connect and Request below wait for it. In its reply 0x0a
  // opens field 1 as length-delimited and 0x05 promises five bytes, but only two follow.
  std::thread script([&] {
    peer.Accept();
    (void)peer.ReadMessage();
    // A length that runs past the end of the data.
    peer.SendPacket(testing_support::MakePacket(CmdWideOpenCamera, kolvi::transport::MsgResponse,
                                                "\x0a\x05zz"));
  });
  ASSERT_TRUE(telescope.Connect("127.0.22.2"));
  auto reply = telescope.Request<ComResponse>(CmdWideOpenCamera, ReqOpenCamera());
  // Joined before the checks, since a failing ASSERT returns at once and destroying a joinable
  // thread ends the whole process.
  script.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), kolvi::ErrorKind::DecodeFailed);
  EXPECT_EQ(reply.error().message(),
            "decode reply to cmd 12000 as ComResponse: cannot decode ComResponse: invalid "
            "wire-format data");
}

}  // namespace
