// The delivery side driven directly, without a socket.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolvi/transport/dispatcher.h"
#include "support/ws_peer.h"

namespace {

using kolvi::transport::Dispatcher;
using kolvi::transport::MsgNotification;
using kolvi::transport::Packet;
using kolvi::transport::SubscriberQueueCapacity;
using testing_support::MakePacket;

Packet Shared(uint32_t cmd) {
  return std::make_shared<const WsPacket>(MakePacket(cmd, MsgNotification));
}

TEST(Dispatcher, DropObserverHearsExactlyTheRefusedPacketsOfItsOwnQueue) {
  Dispatcher d;
  std::vector<uint32_t> refused;
  kolvi::transport::SubscribeOptions watching;
  watching.onDrop = [&](const Packet& p) { refused.push_back(p->cmd()); };
  auto watched = d.Subscribe(watching);
  auto other = d.Subscribe();
  const uint32_t total = SubscriberQueueCapacity + 6;
  for (uint32_t i = 0; i < total; ++i) {
    d.DispatchNotification(Shared(1000 + i));
    if (i % 2 == 0) {
      ASSERT_TRUE(other->TryPop().has_value());  // keeps room
    }
  }
  std::vector<uint32_t> want;
  for (uint32_t i = SubscriberQueueCapacity; i < total; ++i) want.push_back(1000 + i);
  EXPECT_EQ(refused, want);
  EXPECT_EQ(watched->dropped(), 6u);
  EXPECT_EQ(watched->size(), SubscriberQueueCapacity);
  EXPECT_EQ(other->dropped(), 0u);

  // Room again: the next packet is taken, and the observer hears nothing.
  ASSERT_TRUE(watched->TryPop().has_value());
  d.DispatchNotification(Shared(7));
  EXPECT_EQ(refused.size(), 6u);
  EXPECT_EQ(watched->dropped(), 6u);
}

}  // namespace

namespace {

// A subscriber that lets its last handle go is offered nothing more, and the
// packets its queue held are released with it.
TEST(Dispatcher, ASubscriptionLetGoIsNoLongerOfferedAndReleasesItsPackets) {
  Dispatcher d;
  auto kept = d.Subscribe();
  int refusals = 0;
  kolvi::transport::SubscribeOptions counting;
  counting.onDrop = [&](const Packet&) { ++refusals; };
  auto gone = d.Subscribe(counting);
  const std::string bytes = MakePacket(15234, MsgNotification, "x").SerializeAsString();
  for (size_t i = 0; i < SubscriberQueueCapacity; ++i) d.OnMessage(bytes, false);
  ASSERT_EQ(gone->size(), SubscriberQueueCapacity);

  std::vector<std::weak_ptr<const WsPacket>> held;
  while (auto p = kept->TryPop()) held.push_back(*p);
  ASSERT_EQ(held.size(), SubscriberQueueCapacity);
  for (const auto& w : held) EXPECT_FALSE(w.expired()) << "still in the other queue";
  gone.reset();
  for (const auto& w : held) EXPECT_TRUE(w.expired()) << "released with the last handle";

  d.OnMessage(bytes, false);
  EXPECT_EQ(refusals, 0) << "no offer to a subscription that is gone";
  EXPECT_EQ(kept->size(), 1u);
}

}  // namespace

namespace {

// Packets come from a cache of those let go: one still held keeps what it said
// while many later messages are decoded, and one let go is taken again.
TEST(Dispatcher, APacketHeldKeepsItsContentsWhileLaterMessagesArrive) {
  Dispatcher d;
  auto queue = d.Subscribe();
  d.OnMessage(MakePacket(15234, MsgNotification, std::string(40, 'h')).SerializeAsString(), false);
  auto held = queue->TryPop();
  ASSERT_TRUE(held.has_value());
  for (uint32_t i = 0; i < 4 * SubscriberQueueCapacity; ++i) {
    d.OnMessage(MakePacket(1000 + i, MsgNotification, std::string(40, 'x')).SerializeAsString(),
                false);
    auto later = queue->TryPop();
    ASSERT_TRUE(later.has_value());
    ASSERT_NE(later->get(), held->get()) << "a packet still held was handed out again";
    ASSERT_EQ((*later)->cmd(), 1000 + i);
  }
  EXPECT_EQ((*held)->cmd(), 15234u);
  EXPECT_EQ((*held)->data(), std::string(40, 'h'));
}

}  // namespace

namespace {

// A reply goes only to a waiter of the connection it came on: one left from an
// earlier connection never takes it.
TEST(Dispatcher, AReplyIsTakenOnlyByAWaiterOfItsOwnConnection) {
  Dispatcher d;
  auto old = std::make_shared<kolvi::transport::Waiter>(1);
  auto current = std::make_shared<kolvi::transport::Waiter>(2);
  d.Register(12000, old);
  d.Register(12000, current);
  d.DispatchResponse(std::make_shared<const WsPacket>(MakePacket(12000, 1, "new")), 2);
  EXPECT_FALSE(old->ended());
  auto got = current->WaitUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)->data(), "new");
}

}  // namespace

namespace {

// A packet that finds a waiting queue full is held, and on resume goes on from
// that queue in the subscribers' order: those before it are not offered it twice,
// and the waiter for its command number gets it where its type puts it (a
// notification after the subscribers, any other type before them).
struct HeldCase {
  const char* name;
  uint32_t type;
  bool replyBeforeResume;
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class DispatcherHeld : public testing::TestWithParam<HeldCase> {};

TEST_P(DispatcherHeld, GoesOnFromTheFullQueueInOrderOnResume) {
  const HeldCase& c = GetParam();
  Dispatcher d;
  kolvi::transport::SubscribeOptions waits;
  waits.whenFull = kolvi::transport::FullQueue::Wait;
  waits.capacity = 1;
  auto before = d.Subscribe();
  auto waiting = d.Subscribe(waits);
  auto after = d.Subscribe();
  int resumes = 0;
  auto resume = std::make_shared<const std::function<void()>>([&] { ++resumes; });
  auto message = [&](const std::string& data) {
    return MakePacket(5, c.type, data).SerializeAsString();
  };

  ASSERT_TRUE(d.OnMessage(message("first"), false, 0, resume));
  auto waiter = d.Register(5);
  EXPECT_FALSE(d.OnMessage(message("held"), false, 0, resume)) << "a full waiting queue";
  EXPECT_EQ(before->size(), 2u);
  EXPECT_EQ(after->size(), 1u) << "offered past the full queue";
  EXPECT_EQ(waiter->ended(), c.replyBeforeResume);
  EXPECT_EQ(waiting->dropped(), 0u);

  EXPECT_FALSE(d.Resume(resume)) << "still full";
  EXPECT_EQ(resumes, 0);
  ASSERT_TRUE(waiting->TryPop().has_value());
  EXPECT_EQ(resumes, 1) << "taking from the full queue asks for the resume";
  EXPECT_TRUE(d.Resume(resume));
  EXPECT_TRUE(d.Resume(resume)) << "nothing held any more";

  auto datas = [](const kolvi::transport::SubscriberQueue& q) {
    std::vector<std::string> out;
    while (auto p = q->TryPop()) out.emplace_back((*p)->data());
    return out;
  };
  using Seen = std::vector<std::string>;
  EXPECT_EQ(datas(before), (Seen{"first", "held"}));
  EXPECT_EQ(datas(waiting), (Seen{"held"}));
  EXPECT_EQ(datas(after), (Seen{"first", "held"}));
  auto got = waiter->WaitUntil(std::chrono::steady_clock::now());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)->data(), "held");
  EXPECT_EQ(resumes, 1);
}

INSTANTIATE_TEST_SUITE_P(Types, DispatcherHeld,
                         testing::Values(HeldCase{"Notification", MsgNotification, false},
                                         HeldCase{"Response", kolvi::transport::MsgResponse, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing the full queue, or letting it go, asks for the resume; the held packet
// then goes to the rest, and a queue let go is skipped.
TEST(Dispatcher, ClosingOrLettingGoOfTheFullQueueAsksForTheResume) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "Close" : "last handle");
    Dispatcher d;
    kolvi::transport::SubscribeOptions waits;
    waits.whenFull = kolvi::transport::FullQueue::Wait;
    waits.capacity = 1;
    auto waiting = d.Subscribe(waits);
    auto after = d.Subscribe();
    int resumes = 0;
    auto resume = std::make_shared<const std::function<void()>>([&] { ++resumes; });
    const std::string bytes = MakePacket(5, MsgNotification, "x").SerializeAsString();
    ASSERT_TRUE(d.OnMessage(bytes, false, 0, resume));
    ASSERT_FALSE(d.OnMessage(bytes, false, 0, resume));
    if (close) {
      waiting->Close();
    } else {
      waiting.reset();
    }
    EXPECT_EQ(resumes, 1);
    EXPECT_TRUE(d.Resume(resume));
    EXPECT_EQ(after->size(), 2u);
    EXPECT_TRUE(d.OnMessage(bytes, false, 0, resume)) << "nothing waits any more";
    EXPECT_EQ(after->size(), 3u);
  }
}

}  // namespace
