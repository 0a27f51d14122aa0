// The cache of packets let go: what comes back, what is kept, and a packet never
// handed out again while anything still holds it.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/common/bounded_queue.h"
#include "kolvi/transport/packet_cache.h"

namespace {

using kolvi::transport::PacketCache;

// Each case takes packets from a PacketCache, lets go of the shared pointers and reads kept() to
// see whether the packet went back. The first three do this on one thread and cover reuse,
// remaining holders and the limits kCount and kBytes. The last passes packets through a bounded
// queue to a second thread, so that letting go and taking can overlap.
TEST(PacketCache, APacketLetGoComesBackEmptyWithItsRoom) {
  PacketCache cache;
  auto p = cache.Take();
  p->set_cmd(15234);
  p->set_type(2);
  p->set_data(std::string(100, 'd'));
  p->set_client_id("someone");
  // The bare address outlives the reset but is only compared, so it doesn't count as a holder.
  const WsPacket* where = p.get();
  p.reset();
  ASSERT_EQ(cache.kept(), 1u);

  auto again = cache.Take();
  EXPECT_EQ(again.get(), where);
  EXPECT_EQ(cache.kept(), 0u);
  EXPECT_EQ(again->cmd(), 0u);
  EXPECT_EQ(again->type(), 0u);
  EXPECT_TRUE(again->data().empty());
  EXPECT_TRUE(again->client_id().empty());
  EXPECT_GE(again->data().capacity(), 100u) << "the data's room is kept";

  auto other = cache.Take();
  EXPECT_NE(other.get(), where) << "a packet in use is not handed out twice";
}

TEST(PacketCache, KeepsAPacketOnlyWhileNothingHoldsIt) {
  PacketCache cache;
  auto p = cache.Take();
  auto copy = p;
  std::weak_ptr<WsPacket> watcher = p;
  p.reset();
  EXPECT_EQ(cache.kept(), 0u) << "a copy still holds it";
  copy.reset();
  // The strong count is now zero, yet the packet isn't back: a weak pointer alone delays its
  // return until it is reset too.
  EXPECT_TRUE(watcher.expired());
  EXPECT_EQ(cache.kept(), 0u) << "a weak holder still refers to it";
  watcher.reset();
  EXPECT_EQ(cache.kept(), 1u);
}

TEST(PacketCache, KeepsNoMoreThanItsCountNorAnyPacketPastItsBytes) {
  PacketCache cache;
  std::vector<std::shared_ptr<WsPacket>> many;
  // All are held at once, so no Take can be served by an earlier packet, and clear() then lets go
  // of ten more than the cache may keep.
  for (size_t i = 0; i < PacketCache::kCount + 10; ++i) many.push_back(cache.Take());
  many.clear();
  EXPECT_EQ(cache.kept(), PacketCache::kCount);

  PacketCache sized;
  auto fits = sized.Take();
  fits->set_data(std::string(PacketCache::kBytes - 100, 'f'));
  auto large = sized.Take();
  large->set_data(std::string(PacketCache::kBytes + 1, 'l'));
  auto named = sized.Take();
  named->set_data(std::string(PacketCache::kBytes / 2, 'n'));
  // Each string alone is below kBytes, but together they come to about kBytes + 100.
  named->set_client_id(std::string(PacketCache::kBytes / 2 + 100, 'c'));
  large.reset();
  named.reset();
  EXPECT_EQ(sized.kept(), 0u) << "the strings of a packet let go count together";
  fits.reset();
  EXPECT_EQ(sized.kept(), 1u);
}

// One thread fills packets and hands them over, another checks each and lets it
// go: a packet handed out again while still held would show another's contents.
TEST(PacketCache, PacketsLetGoOnAnotherThreadAreReusedOnlyOnceReleased) {
  PacketCache cache;
  kolvi::BoundedQueue<std::shared_ptr<const WsPacket>> handover(16);
  constexpr uint32_t kPackets = 50000;
  std::vector<uint32_t> wrong;
  std::thread consumer([&] {
    for (uint32_t i = 0; i < kPackets; ++i) {
      auto p = *handover.Pop();
      // The contents follow from the index, so a mix-up shows: packets 27 and 227 both carry 27
      // letters, but 'b' in one and 't' in the other.
      if (p->cmd() != i || p->data() != std::string(i % 200, static_cast<char>('a' + i % 26))) {
        wrong.push_back(i);
      }
      // Held a little past the next ones' arrival at times.
      if (i % 7 == 0) std::this_thread::yield();
    }
  });
  for (uint32_t i = 0; i < kPackets; ++i) {
    auto p = cache.Take();
    p->set_cmd(i);
    p->set_data(std::string(i % 200, static_cast<char>('a' + i % 26)));
    std::shared_ptr<const WsPacket> shared = std::move(p);
    while (!handover.TryPush(shared)) std::this_thread::yield();
  }
  // The consumer writes to wrong without a lock, so it may be read only after the join.
  consumer.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " packets were changed while held, the first "
                             << wrong.front();
  EXPECT_GT(cache.kept(), 0u) << "nothing came back";
  EXPECT_LE(cache.kept(), PacketCache::kCount);
}

}  // namespace
