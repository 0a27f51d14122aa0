// The frames as received and as given, for programs that pass messages on or
// keep them unchanged: ClientOptions::keepFrames and PacketFrame, the
// subscribers that take the messages that do not decode, SendFrame and
// SendFrameAsync. Each case listens on an address of its own in 127.63.1.0/24.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "support/calls.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::ErrorKind;
using kolvi::transport::Client;
using kolvi::transport::ClientOptions;
using kolvi::transport::FullQueue;
using kolvi::transport::MsgNotification;
using kolvi::transport::Packet;
using kolvi::transport::PacketCmd;
using kolvi::transport::PacketFrame;
using kolvi::transport::SubscribeOptions;
using kolvi::transport::SubscriberQueue;
using testing_support::MakePacket;
using testing_support::Start;
using testing_support::Within;
using testing_support::WsPeer;

std::string Address(int n) { return "127.63.1." + std::to_string(n); }

struct Scene {
  Scene(int n, ClientOptions options)
      : address(Address(n)), peer(address), client("t", 1, options) {}
  std::string address;
  WsPeer peer;
  Client client;
};

std::unique_ptr<Scene> Connected(int n, ClientOptions options) {
  auto scene = std::make_unique<Scene>(n, options);
  auto accepted = Start([s = scene.get()] { s->peer.Accept(); });
  auto opened = scene->client.Connect(scene->address);
  EXPECT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(Within(accepted, 5s));
  return scene;
}

SubscribeOptions Every(bool undecodable) {
  SubscribeOptions o;
  o.capacity = 16;
  o.whenFull = FullQueue::Wait;
  o.undecodable = undecodable;
  return o;
}

ClientOptions Keeping(bool keep) {
  ClientOptions o;
  o.keepFrames = keep;
  return o;
}

// A message the peer sends and what a subscriber of each kind gets for it.
struct Sent {
  std::string bytes;
  bool text;
  bool decodes;
  uint32_t cmd;  // when it decodes
};

std::vector<Sent> Messages() {
  // Bytes that are no envelope: a field 1 of wire type 7, which does not exist.
  // A text message must be UTF-8 (the WebSocket layer ends a link that sends
  // other text), so the text ones keep to ASCII: command numbers below 128.
  return {
      {MakePacket(15201, MsgNotification, "binary").SerializeAsString(), false, true, 15201},
      {MakePacket(101, MsgNotification, "text").SerializeAsString(), true, true, 101},
      {"\x0f\xff\xfe not a packet", false, false, 0},
      {"\x0f not a packet, as text", true, false, 0},
      {MakePacket(15203, MsgNotification, std::string(3000, 'x')).SerializeAsString(), false, true,
       15203},
  };
}

std::optional<Packet> Next(const SubscriberQueue& q) { return q->PopFor(5s); }

TEST(ReceivedFrame, EachPacketKeepsItsMessageAsItCameAndTheUndecodableComeInTheirPlace) {
  auto s = Connected(1, Keeping(true));
  auto all = s->client.Subscribe(Every(true));
  auto decodedOnly = s->client.Subscribe(Every(false));
  const auto sent = Messages();
  for (const Sent& m : sent) s->peer.SendBytes(m.bytes, m.text);

  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    auto p = Next(all);
    ASSERT_TRUE(p);
    auto frame = PacketFrame(*p);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes, sent[i].bytes);
    EXPECT_EQ(frame->text, sent[i].text);
    EXPECT_EQ(frame->decoded, sent[i].decodes);
    EXPECT_EQ(PacketCmd(*p), sent[i].cmd);
    if (!sent[i].decodes) {
      EXPECT_TRUE((*p)->data().empty());
    }
  }
  // The other subscriber is offered the packets only, each with its frame.
  for (const Sent& m : sent) {
    if (!m.decodes) continue;
    auto p = Next(decodedOnly);
    ASSERT_TRUE(p);
    EXPECT_EQ(PacketCmd(*p), m.cmd);
    ASSERT_TRUE(PacketFrame(*p));
    EXPECT_EQ(PacketFrame(*p)->bytes, m.bytes);
  }
  EXPECT_EQ(decodedOnly->TryPop(), std::nullopt);
}

TEST(ReceivedFrame, WithoutKeepFramesAPacketHasNoFrameButAnUndecodableOneHasItsOwn) {
  // Packets of a client that kept frames go back to the shared cache first: a
  // packet taken again from it must not show a frame left from before.
  {
    auto keeper = Connected(2, Keeping(true));
    auto q = keeper->client.Subscribe(Every(false));
    for (int i = 0; i < 8; ++i) {
      keeper->peer.SendBytes(MakePacket(15300 + i, MsgNotification, "kept").SerializeAsString());
    }
    for (int i = 0; i < 8; ++i) {
      auto p = Next(q);
      ASSERT_TRUE(p);
      ASSERT_TRUE(PacketFrame(*p));
    }
  }
  auto s = Connected(3, Keeping(false));
  auto all = s->client.Subscribe(Every(true));
  const auto sent = Messages();
  for (const Sent& m : sent) s->peer.SendBytes(m.bytes, m.text);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    auto p = Next(all);
    ASSERT_TRUE(p);
    auto frame = PacketFrame(*p);
    if (sent[i].decodes) {
      EXPECT_FALSE(frame) << frame->bytes;
      EXPECT_EQ(PacketCmd(*p), sent[i].cmd);
    } else {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->bytes, sent[i].bytes);
      EXPECT_EQ(frame->text, sent[i].text);
      EXPECT_FALSE(frame->decoded);
    }
  }
}

TEST(ReceivedFrame, AFilteredSubscriberIsNeverOfferedWhatDoesNotDecode) {
  auto s = Connected(4, Keeping(true));
  SubscribeOptions o = Every(true);
  o.cmds = {{0, 0xffffffff}};  // every command number, but a filter all the same
  auto filtered = s->client.Subscribe(o);
  for (const Sent& m : Messages()) s->peer.SendBytes(m.bytes, m.text);
  for (const Sent& m : Messages()) {
    if (!m.decodes) continue;
    auto p = Next(filtered);
    ASSERT_TRUE(p);
    EXPECT_EQ(PacketCmd(*p), m.cmd);
  }
  EXPECT_EQ(filtered->TryPop(), std::nullopt);
}

TEST(ReceivedFrame, APacketMadeElsewhereHasNoFrame) {
  EXPECT_FALSE(PacketFrame(Packet{}));
  EXPECT_FALSE(PacketFrame(std::make_shared<const WsPacket>(MakePacket(1, MsgNotification))));
}

TEST(SendFrame, WritesEachMessageExactlyAsGivenInTheOrderOfTheCalls) {
  auto s = Connected(5, {});
  const std::vector<std::pair<std::string, bool>> frames = {
      {"{\"not\":\"an envelope\"}", true},
      {std::string("\x00\x01\x02\xff", 4), false},
      {MakePacket(15401, MsgNotification, "as is").SerializeAsString(), false},
      {"", true},
  };
  std::promise<void> allDone;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i % 2 == 0) {
      auto ok = s->client.SendFrame(frames[i].first, frames[i].second, 5s);
      ASSERT_TRUE(ok) << ok.error().message();
      continue;
    }
    auto queued = s->client.SendFrameAsync(frames[i].first, frames[i].second,
                                           [&](std::expected<void, kolvi::Error> r) {
                                             if (!r) ++failed;
                                             if (++done == 2) allDone.set_value();
                                           });
    ASSERT_TRUE(queued) << queued.error().message();
  }
  // A request between them keeps its envelope and its place.
  ASSERT_TRUE(s->client.SendNotify(13, 15402, "req"));
  for (const auto& [bytes, text] : frames) {
    bool gotText = !text;
    EXPECT_EQ(s->peer.ReadMessage(&gotText), bytes);
    EXPECT_EQ(gotText, text);
  }
  bool gotText = true;
  WsPacket request;
  ASSERT_TRUE(request.ParseFromString(s->peer.ReadMessage(&gotText)));
  EXPECT_EQ(request.cmd(), 15402u);
  EXPECT_FALSE(gotText);
  EXPECT_EQ(allDone.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(failed.load(), 0);
}

TEST(SendFrame, RefusesWhenNotConnectedAndWhenTheQueueIsFullAndNeverTellsARefusedOne) {
  Client idle("t", 1);
  std::atomic<int> told{0};
  auto count = [&told](std::expected<void, kolvi::Error>) { ++told; };
  auto a = idle.SendFrameAsync("x", false, count);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), ErrorKind::NotConnected);
  auto b = idle.SendFrame("x", true, 1s);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ErrorKind::NotConnected);

  ClientOptions small;
  small.maxQueuedWriteBytes = 1024;
  auto s = Connected(6, small);
  // The peer reads nothing: once the kernel's buffers are full, the queue fills.
  std::string big(512, 'b');
  bool refused = false;
  int queued = 0;
  for (int i = 0; i < 100000 && !refused; ++i) {
    auto r = s->client.SendFrameAsync(big, false, count);
    if (r) {
      ++queued;
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::QueueFull) << r.error().message();
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  (void)s->client.Close();
  // Every queued one is told once (written or failed), the refused one never.
  EXPECT_EQ(told.load(), queued);
  auto closed = s->client.SendFrameAsync("x", false, count);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
}

}  // namespace
