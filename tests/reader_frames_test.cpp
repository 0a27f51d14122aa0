// The connection's reader against frames written by hand beneath the WebSocket
// layer: what a peer on the network may send, not what a library would.

#include <gtest/gtest.h>

#include <thread>

#include "kolvi/transport/client.h"
#include "support/link.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using testing_support::MakePacket;
using testing_support::WsPeer;

// A server frame (never masked) with the length it claims, 64-bit form for big ones.
std::string Frame(uint8_t firstByte, const std::string& payload, uint64_t claimed) {
  std::string f(1, static_cast<char>(firstByte));
  if (claimed < 126) {
    f.push_back(static_cast<char>(claimed));
  } else if (claimed < 65536) {
    f.push_back(126);
    for (int shift : {8, 0}) f.push_back(static_cast<char>(claimed >> shift));
  } else {
    f.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(claimed >> shift));
  }
  return f + payload;
}

std::string Frame(uint8_t firstByte, const std::string& payload) {
  return Frame(firstByte, payload, payload.size());
}

constexpr uint8_t kBinary = 0x82, kBinaryStart = 0x02, kLastContinuation = 0x80, kPing = 0x89;

// Each test listens on an address of its own (127.0.15.240 and up; the fuzz
// targets use the addresses below).
using testing_support::Link;

void WaitForReaderEnd(Client& client) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (client.IsConnected() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
}

// A frame header may announce up to 2^63 bytes in ten bytes. The reader must take
// the bytes as they come instead of making room for the announced length first
// (which threw out of the io thread and ended the process).
TEST(ReaderFrames, AnnouncedLengthsThatNeverArriveEndTheReaderCleanly) {
  const uint64_t lengths[] = {0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 1ull << 40, 3ull << 30};
  int n = 240;
  for (uint64_t claimed : lengths) {
    Link link("127.0.15." + std::to_string(n++));
    auto sub = link.client.SubscribeNotifications();
    WsPacket before = MakePacket(15234, 2, "\x08\x02\x10\x01");
    link.peer.SendRaw(Frame(kBinary, before.SerializeAsString()) +
                      Frame(kBinary, "\x08\x01\x10", claimed));
    link.peer.Drop();

    WaitForReaderEnd(link.client);
    EXPECT_FALSE(link.client.IsConnected()) << claimed;
    auto p = sub->TryPop();
    ASSERT_TRUE(p.has_value()) << claimed;
    EXPECT_EQ((*p)->cmd(), 15234u);
    EXPECT_FALSE(sub->TryPop().has_value()) << claimed;
    EXPECT_FALSE(link.client.Send(9, 15234, "", 10ms)) << claimed;
    EXPECT_TRUE(link.client.Close()) << claimed;
  }
}

// Reading piecewise must still deliver messages whole: one far larger than any one
// read, fragmented with a ping between its parts, and an empty one.
TEST(ReaderFrames, MessagesArriveWholeWhateverTheirSize) {
  Link link("127.0.15.250");
  auto sub = link.client.SubscribeNotifications();
  std::string big = MakePacket(1, 1, std::string(3 << 20, 'x')).SerializeAsString();
  size_t half = big.size() / 2;
  link.peer.SendRaw(Frame(kBinaryStart, big.substr(0, half)) + Frame(kPing, "p") +
                    Frame(kLastContinuation, big.substr(half)) + Frame(kBinary, ""));

  auto first = sub->PopFor(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->SerializeAsString(), big);
  auto empty = sub->PopFor(10s);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->cmd(), 0u);
  EXPECT_TRUE((*empty)->data().empty());
}

}  // namespace
