// The payload decoder, run as a user runs it.

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/process.h"

namespace {

using testing_support::DecoderPath;
using testing_support::Hex;
using testing_support::RunCommand;

TEST(KolviDecode, DecodesPrintsAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    // A prefix of the expected error output; empty means that the run must write nothing there.
    std::string errStart;
  };
  // A whole WsPacket. In 28 E0 5D, field 5 is a varint: 0x60 + (0x5D << 7) = 96 + 11904 = 12000,
  // the cmd printed below. 3A 02 10 01 then holds two bytes of data, which --as decodes on a
  // second output line as rtsp_encode_type: 1.
  const std::string probeRequest =
      "08 02 10 03 18 01 20 02 28 E0 5D 3A 02 10 01 42 08 63 61 6D 70 72 6F 62 65";
  // The two truncated packets near the end fail at different depths. In 3A 02 08 the data claims
  // two bytes and has one, so WsPacket itself fails; 3A 01 08 is a whole packet whose data, a tag
  // with no value, fails as StreamType. 0A 01 FF is refused because FF cannot occur in UTF-8 text.
  const Case cases[] = {
      {{"--hex", "0802", "StreamType"}, "", 0, "stream_type: 2\n", ""},
      {{"StreamType"}, Hex("08 02 10 01"), 0, "stream_type: 2 cam_id: 1\n", ""},
      {{"--json", "--hex", "0802 1001", "StreamType"},
       "",
       0,
       "{\"streamType\":2,\"camId\":1}\n",
       ""},
      {{"--hex", probeRequest, "--as", "ReqOpenCamera", "WsPacket"},
       "",
       0,
       "major_version: 2 minor_version: 3 device_id: 1 module_id: 2 cmd: 12000 data: "
       "\"\\020\\001\" client_id: \"camprobe\"\nrtsp_encode_type: 1\n",
       ""},
      {{"--hex", "22 03 6E 65 74 2A 02 70 77", "ReqSta"},
       "",
       0,
       "ssid: \"net\" psd: \"***\"\n",
       ""},
      {{"--json", "--hex", "22 03 6E 65 74 2A 02 70 77", "ReqSta"},
       "",
       0,
       "{\"ssid\":\"net\",\"psd\":\"***\"}\n",
       ""},
      {{"--show-secrets", "--hex", "22 03 6E 65 74 2A 02 70 77", "ReqSta"},
       "",
       0,
       "ssid: \"net\" psd: \"pw\"\n",
       ""},
      {{"--hex", "08 09", "SentryState"}, "", 0, "state: 9\n", ""},
      {{"--hex", "", "ReqGetDeviceStateInfo"}, "", 0, "\n", ""},
      {{"--list", "widecamera"}, "", 0, "WideCameraStateInfo\n", ""},
      {{"--hex", "0802", "NoSuchMessage"},
       "",
       2,
       "",
       "kolvi-decode: unknown message NoSuchMessage"},
      {{"--hex", "080", "StreamType"}, "", 2, "", "kolvi-decode: bad hex: 080"},
      {{"--hex", "zz", "StreamType"}, "", 2, "", "kolvi-decode: bad hex: zz"},
      {{"--hex", "0A 01 FF", "ComResWithString"},
       "",
       2,
       "",
       "kolvi-decode: cannot decode ComResWithString: invalid wire-format data"},
      {{"--hex", "3A 02 08", "--as", "StreamType", "WsPacket"},
       "",
       2,
       "",
       "kolvi-decode: cannot decode WsPacket"},
      {{"--hex", "3A 01 08", "--as", "StreamType", "WsPacket"},
       "",
       2,
       "",
       "kolvi-decode: cannot decode StreamType"},
      {{"--as", "StreamType", "ComResponse"}, "", 2, "", "kolvi-decode: --as goes with"},
      {{}, "", 2, "", "usage: kolvi-decode"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {DecoderPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunCommand(argv, std::chrono::seconds(30), c.input);
    std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << what << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << what << ": " << r.err;
    // Any text starts with an empty prefix, so the check above proves nothing for the cases that
    // succeed. This one requires silence.
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

TEST(KolviDecode, ListsEveryMessageInFileOrder) {
  auto r = RunCommand({DecoderPath(), "--list"});
  ASSERT_EQ(r.exitStatus, 0);
  // Each name ends its line, so newlines count messages. The number has to follow the schema when
  // a message is added or removed; the two names below pin the order.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 374);
  EXPECT_TRUE(r.out.starts_with("ReqStartCalibration\n"));
  EXPECT_TRUE(r.out.ends_with("ResNotifyVoiceAssistant\n"));
}

}  // namespace
