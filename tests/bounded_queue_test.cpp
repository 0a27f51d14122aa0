// The subscriber queue on its own: capacity, order, refusals, and the hand-over
// between threads (every item taken once or counted as refused, none lost).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kolvi/common/bounded_queue.h"

namespace {

using namespace std::chrono_literals;
using kolvi::BoundedQueue;

TEST(BoundedQueue, KeepsOrderAcrossManyWrapsAndRefusesOnlyWhenFull) {
  BoundedQueue<int> q(64);
  int next = 0, expect = 0;
  for (int round = 0; round < 100; ++round) {
    // Fill to the brim from wherever the ring now starts; one more is refused.
    while (q.size() < 64) ASSERT_TRUE(q.TryPush(next++));
    EXPECT_FALSE(q.TryPush(-1));
    // Take a varying number, so the ring's start moves around it.
    for (int k = 0; k < 1 + round % 64; ++k) {
      auto v = q.TryPop();
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(*v, expect++);
    }
  }
  EXPECT_EQ(q.dropped(), 100u);
  while (auto v = q.TryPop()) ASSERT_EQ(*v, expect++);
  EXPECT_EQ(expect, next);
  EXPECT_EQ(q.size(), 0u);
}

// The smallest queues hold what they say: a ring of one slot must still tell a
// full slot from a free one.
TEST(BoundedQueue, SmallCapacitiesHoldExactlyThatManyAcrossWraps) {
  for (size_t asked : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(asked);
    BoundedQueue<int> q(asked);
    const size_t capacity = asked == 0 ? 1 : asked;
    EXPECT_EQ(q.capacity(), capacity);
    int next = 0, expect = 0;
    for (int round = 0; round < 5; ++round) {
      while (q.size() < capacity) ASSERT_TRUE(q.TryPush(next++));
      ASSERT_FALSE(q.TryPush(-1)) << "a full queue took one more";
      int kept = -2;
      ASSERT_FALSE(q.TryPushKeeping(kept));
      EXPECT_EQ(kept, -2);
      for (size_t k = 0; k < capacity; ++k) {
        auto v = q.TryPop();
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(*v, expect++);
      }
      ASSERT_FALSE(q.TryPop().has_value());
    }
    EXPECT_EQ(q.dropped(), 5u) << "TryPushKeeping counts no drop";
  }
}

TEST(BoundedQueue, ReleasesWhatItHeldWhenTaken) {
  BoundedQueue<std::shared_ptr<int>> q(4);
  auto item = std::make_shared<int>(7);
  ASSERT_TRUE(q.TryPush(item));
  EXPECT_EQ(item.use_count(), 2);
  (void)q.TryPop();
  EXPECT_EQ(item.use_count(), 1) << "the slot must not keep a reference";
}

TEST(BoundedQueue, ASleepingConsumerIsWokenAndATimedWaitEnds) {
  BoundedQueue<int> q(64);
  EXPECT_FALSE(q.PopFor(5ms).has_value());
  // Long enough for the consumer to fall asleep.
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    q.TryPush(42);
  });
  auto v = q.PopFor(10s);
  producer.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);

  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    q.TryPush(43);
  });
  EXPECT_EQ(q.Pop(), 43);
  late.join();
}

// Every push wakes a consumer that sleeps, and every sleeper finds its item.
TEST(BoundedQueue, PushesWakeEverySleepingConsumer) {
  for (int consumers : {1, 2, 3}) {
    BoundedQueue<int> q(64);
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(consumers));
    for (int c = 0; c < consumers; ++c) {
      // Taken on a wake-up, not by the last look when the wait runs out.
      threads.emplace_back([&] {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        if (q.PopFor(10s) && std::chrono::steady_clock::now() < deadline) got.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(50ms);  // asleep by now
    for (int c = 0; c < consumers; ++c) ASSERT_TRUE(q.TryPush(c));
    for (auto& t : threads) t.join();
    EXPECT_EQ(got.load(), consumers) << consumers << " consumers";
    EXPECT_EQ(q.size(), 0u);
  }
}

TEST(BoundedQueue, ConcurrentProducersAndConsumersLoseNothingUncounted) {
  BoundedQueue<int> q(64);
  constexpr int kProducers = 3, kConsumers = 3, kEach = 100000;
  std::vector<std::atomic<int>> seen(static_cast<size_t>(kProducers) * kEach);
  std::atomic<bool> stop{false};
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  threads.reserve(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (true) {
        auto v = q.PopFor(1ms);
        if (v) {
          seen[*v].fetch_add(1);
          taken.fetch_add(1);
        } else if (stop.load()) {
          return;
        }
      }
    });
  }
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q.TryPush(p * kEach + i);
    });
  }
  for (auto& t : producers) t.join();
  while (q.size() > 0) std::this_thread::sleep_for(1ms);
  stop = true;
  for (auto& t : threads) t.join();

  long twice = 0;
  for (auto& s : seen) twice += s.load() > 1;
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(taken.load() + static_cast<long>(q.dropped()), long{kProducers} * kEach);
}

}  // namespace
