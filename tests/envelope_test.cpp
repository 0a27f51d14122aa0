#include <gtest/gtest.h>

#include <string>

#include "kolvi.pb.h"
#include "proto/codec.h"
#include "transport/client.h"
#include "transport/envelope.h"

namespace {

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
  ASSERT_TRUE(kolvi::proto::Decode("", st));
  EXPECT_EQ(st.stream_type(), 0);
  EXPECT_EQ(st.cam_id(), 0);
}

TEST(Envelope, MissingTypeFieldMeansRequestTypeAndVersionsMatchTheSchema) {
  WsPacket packet;
  ASSERT_TRUE(kolvi::proto::Decode(Bytes({0x28, 0xE0, 0x5D}), packet));
  EXPECT_EQ(packet.cmd(), 12000u);
  EXPECT_EQ(packet.type(), kolvi::transport::MsgRequest);
  ASSERT_TRUE(kolvi::proto::Decode(Bytes({0x28, 0x82, 0x77, 0x30, 0x02}), packet));
  EXPECT_EQ(packet.cmd(), 15234u);
  EXPECT_EQ(packet.type(), kolvi::transport::MsgNotification);
  static_assert(kolvi::transport::WsMajorVersion == WS_MAJOR_VERSION_NUMBER);
  static_assert(kolvi::transport::WsMinorVersion == WS_MINOR_VERSION_NUMBER);
}

using kolvi::transport::Decoded;
using kolvi::transport::DecodeEnvelope;
using kolvi::transport::EncodeRequest;

// The packet in its canonical form, unknown fields included.
std::string Canonical(const WsPacket& p) { return p.SerializeAsString(); }

WsPacket Filled() {
  WsPacket p;
  p.set_major_version(9);
  p.set_minor_version(9);
  p.set_device_id(9);
  p.set_module_id(9);
  p.set_cmd(9);
  p.set_type(9);
  p.set_data(std::string(40, 'd'));
  p.set_client_id("previous");
  return p;
}

// The hand decode must give what the generated parser gives, for every input it
// takes, and leave the rest to the parser: into a new packet and into one that a
// hand decode filled before.
TEST(EnvelopeDecode, AgreesWithTheGeneratedParser) {
  struct Case {
    const char* name;
    std::string bytes;
    bool byHand;  // expected path, when the parser accepts the bytes
  };
  const Case cases[] = {
      {"empty", "", true},
      {"as peers write it",
       Bytes({0x08, 0x02, 0x10, 0x03, 0x18, 0x01, 0x20, 0x02, 0x28, 0x82, 0x77, 0x30,
              0x02, 0x3A, 0x02, 0x10, 0x01, 0x42, 0x04, 'p',  'e',  'e',  'r'}),
       true},
      {"fields out of order", Bytes({0x42, 0x01, 'x', 0x28, 0x05, 0x08, 0x02}), true},
      {"repeated scalar: the last wins", Bytes({0x28, 0x01, 0x28, 0x02}), true},
      {"repeated bytes: the last wins", Bytes({0x3A, 0x02, 'a', 'b', 0x3A, 0x01, 'c'}), true},
      {"explicit zero and empty fields", Bytes({0x08, 0x00, 0x3A, 0x00, 0x42, 0x00}), true},
      {"largest 5-byte varint", Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true},
      {"padded 5-byte varint", Bytes({0x28, 0x81, 0x80, 0x80, 0x80, 0x00}), true},
      {"UTF-8 client id", Bytes({0x42, 0x03, 0xE2, 0x82, 0xAC}), true},
      {"5-byte varint past 32 bits", Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), false},
      {"10-byte varint", Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       false},
      {"11-byte varint",
       Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false},
      {"two-byte tag", Bytes({0xA8, 0x00, 0x07}), false},
      {"unknown varint field", Bytes({0x28, 0x05, 0x48, 0x01}), false},
      {"unknown length-delimited field", Bytes({0x52, 0x02, 'z', 'z', 0x28, 0x05}), false},
      {"scalar field as bytes", Bytes({0x2A, 0x01, 0x05}), false},
      {"bytes field as varint", Bytes({0x38, 0x05}), false},
      {"fixed32 wire type", Bytes({0x2D, 0x01, 0x00, 0x00, 0x00}), false},
      {"field number zero", Bytes({0x00, 0x01}), false},
      {"end-group tag", Bytes({0x2C}), false},
      {"wire type 7", Bytes({0x2F}), false},
      {"cut-off varint", Bytes({0x28, 0x80}), false},
      {"cut-off tag", Bytes({0x80}), false},
      {"length past the end", Bytes({0x3A, 0x05, 'a'}), false},
      {"invalid UTF-8 client id", Bytes({0x42, 0x02, 0xC3, 0x28}), false},
      {"surrogate in client id", Bytes({0x42, 0x03, 0xED, 0xA0, 0x80}), false},
      {"invalid UTF-8 in bytes data", Bytes({0x3A, 0x02, 0xC3, 0x28}), true},
  };
  for (const Case& c : cases) {
    WsPacket want;
    bool parses = want.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size()));
    WsPacket reused = Filled();
    auto reusedOk = DecodeEnvelope(Canonical(reused), reused);
    ASSERT_TRUE(reusedOk && *reusedOk == Decoded::ByHand);
    WsPacket fresh;
    for (WsPacket* into : {&reused, &fresh}) {
      auto got = DecodeEnvelope(c.bytes, *into);
      ASSERT_EQ(got.has_value(), parses) << c.name;
      if (!parses) {
        EXPECT_EQ(got.error().message(), "cannot decode WsPacket: invalid wire-format data");
        continue;
      }
      EXPECT_EQ(*got == Decoded::ByHand, c.byHand) << c.name;
      EXPECT_EQ(Canonical(*into), Canonical(want)) << c.name;
      EXPECT_EQ(into->data(), want.data()) << c.name;
      EXPECT_EQ(into->client_id(), want.client_id()) << c.name;
      EXPECT_EQ(into->cmd(), want.cmd()) << c.name;
    }
  }
}

TEST(EnvelopeEncode, WritesWhatTheGeneratedEncoderWrites) {
  struct Case {
    uint32_t device, module, cmd;
    std::string data, client;
  };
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
  auto bad = EncodeRequest("\xC3\x28", 1, 2, 3, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "marshal WsPacket: string field WsPacket.client_id is not valid UTF-8");
}

}  // namespace
