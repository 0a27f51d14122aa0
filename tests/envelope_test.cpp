/*
 * Pins the wire format of the request envelope and its payloads by comparing encoded messages with
 * bytes written out by hand. Messages are filled through the generated classes, encoded with the
 * codec and compared byte for byte; decoding is checked from hand-written bytes back to fields.
 * EncodeRequest, which builds a packet without a WsPacket object, is then held to the output of
 * the generated serializer. The tests share no state, so a failure points at one encoding rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/envelope.h"

namespace {

// Builds the string byte by byte, so a zero byte is kept where a C string literal would end.
std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string s;
  for (unsigned b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Encoded(const google::protobuf::Message& m) { return kolvi::proto::Encode(m).value(); }

TEST(Envelope, OpenCameraPayloads) {
  struct Case {
    bool binning;
    int encodeType;
    std::string bytes;
  };
  // Tag 0x08 is field 1 and 0x10 is field 2, both varints. Fields at their default aren't written,
  // so false with 0 encodes to nothing.
  const Case cases[] = {
      {false, 1, Bytes({0x10, 0x01})},
      {false, 2, Bytes({0x10, 0x02})},
      {true, 0, Bytes({0x08, 0x01})},
      {false, 0, ""},
  };
  for (const Case& c : cases) {
    ReqOpenCamera req;
    req.set_binning(c.binning);
    req.set_rtsp_encode_type(c.encodeType);
    EXPECT_EQ(Encoded(req), c.bytes) << c.binning << " " << c.encodeType;
  }
}

TEST(Envelope, TheProbesRequestPacketIsTheDocumented25Bytes) {
  for (int encodeType : {1, 2}) {
    ReqOpenCamera req;
    req.set_rtsp_encode_type(encodeType);
    WsPacket packet;
    packet.set_major_version(kolvi::transport::WsMajorVersion);
    packet.set_minor_version(kolvi::transport::WsMinorVersion);
    packet.set_device_id(1);
    packet.set_module_id(2);
    packet.set_cmd(12000);
    packet.set_type(kolvi::transport::MsgRequest);
    packet.set_data(Encoded(req));
    packet.set_client_id("camprobe");
    // Command 12000 is the varint E0 5D: 0x60 + 0x5D * 128 = 96 + 11904. Tag 0x3A carries the two
    // payload bytes and 0x42 the eight of the client id. No 0x30 tag appears, because the request
    // type is 0 and is left out.
    EXPECT_EQ(Encoded(packet), Bytes({0x08, 0x02, 0x10, 0x03, 0x18,
                                      0x01, 0x20, 0x02, 0x28, 0xE0,
                                      0x5D, 0x3A, 0x02, 0x10, static_cast<unsigned>(encodeType),
                                      0x42, 0x08, 0x63, 0x61, 0x6D,
                                      0x70, 0x72, 0x6F, 0x62, 0x65}));
  }
}

TEST(Envelope, StreamTypeDecodes) {
  StreamType st;
  ASSERT_TRUE(kolvi::proto::Decode(Bytes({0x08, 0x02, 0x10, 0x01}), st));
  EXPECT_EQ(st.stream_type(), 2);
  EXPECT_EQ(st.cam_id(), 1);
  // Decoding into a message already in use replaces its contents: the 2 and 1 from before must be
  // gone, not merged.
  ASSERT_TRUE(kolvi::proto::Decode("", st));
  EXPECT_EQ(st.stream_type(), 0);
  EXPECT_EQ(st.cam_id(), 0);
}

TEST(Envelope, MissingTypeFieldMeansRequestTypeAndVersionsMatchTheSchema) {
  WsPacket packet;
  ASSERT_TRUE(kolvi::proto::Decode(Bytes({0x28, 0xE0, 0x5D}), packet));
  EXPECT_EQ(packet.cmd(), 12000u);
  EXPECT_EQ(packet.type(), kolvi::transport::MsgRequest);
  // Here 82 77 is 2 + 119 * 128 = 15234, and 30 02 sets the type that the first input left out.
  ASSERT_TRUE(kolvi::proto::Decode(Bytes({0x28, 0x82, 0x77, 0x30, 0x02}), packet));
  EXPECT_EQ(packet.cmd(), 15234u);
  EXPECT_EQ(packet.type(), kolvi::transport::MsgNotification);
  static_assert(kolvi::transport::WsMajorVersion == WS_MAJOR_VERSION_NUMBER);
  static_assert(kolvi::transport::WsMinorVersion == WS_MINOR_VERSION_NUMBER);
}

using kolvi::transport::EncodeRequest;

TEST(EnvelopeEncode, WritesWhatTheGeneratedEncoderWrites) {
  struct Case {
    uint32_t device, module, cmd;
    std::string data, client;
  };
  // Values sit on both sides of the varint steps: 127 and 128, 16383 and 16384, and 0xFFFFFFFF,
  // which takes five bytes. Data of 127 and 128 bytes does the same for the length prefix, and the
  // all-zero case must encode to an empty string.
  const Case cases[] = {
      {1, 2, 12000, Bytes({0x10, 0x01}), "camprobe"},
      {0, 0, 0, "", ""},
      {127, 128, 16383, std::string(127, 'a'), "x"},
      {16384, 0xFFFFFFFFu, 0x80000000u, std::string(128, '\0'), std::string(300, 'c')},
      {1, 9, 15299, "", "perf"},
      {1, 2, 3, std::string(20000, 'z'), "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    WsPacket p;
    p.set_major_version(kolvi::transport::WsMajorVersion);
    p.set_minor_version(kolvi::transport::WsMinorVersion);
    p.set_device_id(c.device);
    p.set_module_id(c.module);
    p.set_cmd(c.cmd);
    p.set_type(kolvi::transport::MsgRequest);
    p.set_data(c.data);
    p.set_client_id(c.client);
    auto got = EncodeRequest(c.client, c.device, c.module, c.cmd, c.data);
    ASSERT_TRUE(got.has_value()) << c.cmd;
    EXPECT_EQ(*got, p.SerializeAsString()) << c.device << " " << c.module << " " << c.cmd;
  }
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The encoder must
  // refuse it with an error, since protobuf string fields have to be UTF-8.
  auto bad = EncodeRequest("\xC3\x28", 1, 2, 3, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "marshal WsPacket: string field WsPacket.client_id is not valid UTF-8");
}

}  // namespace
