// The layers beneath the connection's reader: bytes read ahead in large chunks,
// messages gathered from several reads. What goes in must come out whole and in
// order, whatever the message sizes.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kolvi/transport/client.h"
#include "support/link.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using kolvi::transport::MsgNotification;
using testing_support::MakePacket;
using testing_support::WsPeer;

struct Link : testing_support::Link {
  explicit Link(const std::string& address) : testing_support::Link(address, "link") {}
};

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

TEST(LinkStream, MessagesOfEverySizeArriveWholeAndInOrder) {
  Link link("127.0.16.20");
  auto sub = link.client.SubscribeNotifications();
  // Sizes around the read-ahead chunk (64 KiB) and Beast's own buffer (1536 B),
  // far larger ones, and runs of tiny ones that share a chunk.
  const size_t sizes[] = {0, 1, 15, 16, 1500, 1536, 1537, 4096, 65535, 65536, 65537, 300000, 3};
  std::thread script([&] {
    int seed = 0;
    for (size_t size : sizes) {
      link.peer.SendPacket(MakePacket(1000 + seed, MsgNotification, Pattern(size, seed)));
      ++seed;
    }
  });
  int seed = 0;
  for (size_t size : sizes) {
    auto p = sub->PopFor(10s);
    ASSERT_TRUE(p.has_value()) << "size " << size;
    EXPECT_EQ((*p)->cmd(), 1000u + seed);
    EXPECT_EQ((*p)->data(), Pattern(size, seed)) << "size " << size;
    ++seed;
  }
  script.join();
}

TEST(LinkStream, RecycledPacketsCarryNothingOfTheirPastAndOutliveTheClient) {
  auto link = std::make_unique<Link>("127.0.16.21");
  auto sub = link->client.SubscribeNotifications();
  // A long packet, released, then short ones that may reuse its storage.
  link->peer.SendPacket(MakePacket(1, MsgNotification, std::string(5000, 'L')));
  auto first = sub->PopFor(10s);
  ASSERT_TRUE(first.has_value());
  first.reset();
  for (int i = 0; i < 300; ++i) {
    WsPacket p = MakePacket(2, MsgNotification, i % 2 ? "s" : "");
    if (i % 3 == 0) p.set_client_id("peer");
    link->peer.SendPacket(p);
    auto got = sub->PopFor(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->data(), i % 2 ? "s" : "") << i;
    EXPECT_EQ((*got)->client_id(), i % 3 == 0 ? "peer" : "") << i;
  }
  // Packets still queued when the client goes away stay readable.
  for (int i = 0; i < 10; ++i) link->peer.SendPacket(MakePacket(3, MsgNotification, "kept"));
  while (sub->size() < 10) std::this_thread::sleep_for(1ms);
  link.reset();
  for (int i = 0; i < 10; ++i) {
    auto p = sub->TryPop();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->data(), "kept");
  }
}

TEST(LinkStream, APeersClosingHandshakeEndsTheReader) {
  Link link("127.0.16.22");
  link.client.SetDebug(true);
  testing::internal::CaptureStderr();
  link.peer.Close();
  // Ended once the reader has ended (and logged why); IsConnected() turns false
  // already at the close frame.
  bool ended = link.client.Ended().wait_for(5s) == std::future_status::ready;
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(link.client.IsConnected());
  EXPECT_NE(log.find("[WS] read error: "), std::string::npos) << log;
}

}  // namespace
