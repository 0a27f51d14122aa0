// Faults of the link found by reviewing it as a library, each against a scripted
// peer: a Close that races a Connect, blocking calls from a callback, the write
// queue's bound, Close from two threads, requests of one command number at once,
// a second Connect, time-outs of "forever", threads that cannot start, and a
// client destroyed under a waiting request. Each case listens on an address of its
// own in 127.0.24.0/24.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "support/calls.h"
#include "support/proc_status.h"
#include "support/ws_peer.h"

// The library starts its threads through pthread_create; a case can make the next
// ones fail, as they do when a process is out of threads or memory.
namespace {
std::atomic<int> failThreadStarts{0};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  for (int left = failThreadStarts.load(); left > 0;) {
    if (failThreadStarts.compare_exchange_weak(left, left - 1)) return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace {

using namespace std::chrono_literals;
using kolvi::ErrorKind;
using kolvi::transport::Client;
using kolvi::transport::MsgNotification;
using kolvi::transport::MsgResponse;
using kolvi::transport::Packet;
using testing_support::Eventually;
using testing_support::MakePacket;
using testing_support::Start;
using testing_support::Within;
using testing_support::WsPeer;
using Clock = std::chrono::steady_clock;

std::string Address(int n) { return "127.0.24." + std::to_string(n); }

constexpr uint32_t kModule = 2;
constexpr uint32_t kOpenCamera = 12000;
constexpr uint32_t kStreamType = 15234;

struct Scene {
  explicit Scene(const std::string& address) : address(address), peer(address) {}
  std::string address;
  WsPeer peer;
  Client client{"test", 1};
};

std::shared_ptr<Scene> Connected(int n) {
  auto scene = std::make_shared<Scene>(Address(n));
  auto accepted = Start([scene] { scene->peer.Accept(); });
  auto opened = scene->client.Connect(scene->address);
  EXPECT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(Within(accepted, 5s)) << "the peer did not accept";
  return scene;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------------------
// A Close at any moment of a Connect ends both within the closing time, the first
// instants included, when the dial has been posted but has not run.

TEST(LinkReview, CloseAtAnyMomentOfAConnectEndsBoth) {
  // Listens and never accepts: the kernel completes the TCP handshake, and the
  // upgrade request is never answered.
  auto peer = std::make_shared<WsPeer>(Address(1));
  for (int i = 0; i < 40; ++i) {
    auto client = std::make_shared<Client>("test", 1);
    auto attempt = Start([client] { return client->Connect(Address(1)); });
    std::this_thread::sleep_for(std::chrono::microseconds(i * 50));  // 0 to 2 ms
    auto closing = Start([client] { return client->Close(); });
    bool ended = Within(attempt, 3s) && Within(closing, 3s);
    ASSERT_TRUE(ended) << "Connect and Close still running 3 s after a Close " << i * 50
                       << " us into the Connect";
    EXPECT_FALSE(attempt.get()) << "Connect succeeded although Close came";
    EXPECT_FALSE(client->IsConnected());
  }
}

// ---------------------------------------------------------------------------
// Blocking calls from a callback of the link's own thread cannot be served by
// that thread while it waits: they are refused at once, and the reader goes on.

TEST(LinkReview, BlockingCallsFromACallbackAreRefusedAtOnce) {
  auto scene = Connected(2);
  std::promise<std::pair<kolvi::Error, double>> sendResult, notifyResult;
  std::atomic<bool> once{false};
  auto queue = scene->client.SubscribeNotifications([&](const Packet&) {
    if (once.exchange(true)) return;
    auto t0 = Clock::now();
    auto sent = scene->client.Send(kModule, kOpenCamera, "", 2s);
    sendResult.set_value({sent ? kolvi::Error("sent") : sent.error(), Ms(Clock::now() - t0)});
    t0 = Clock::now();
    auto notified = scene->client.SendNotify(kModule, kOpenCamera, "", 2s);
    notifyResult.set_value(
        {notified ? kolvi::Error("sent") : notified.error(), Ms(Clock::now() - t0)});
  });
  for (int i = 0; i < 70; ++i) scene->peer.SendPacket(MakePacket(kStreamType, MsgNotification));
  auto sent = sendResult.get_future();
  auto notified = notifyResult.get_future();
  ASSERT_TRUE(Within(sent, 5s) && Within(notified, 5s));
  for (auto* f : {&sent, &notified}) {
    auto [error, ms] = f->get();
    EXPECT_LT(ms, 500) << error.message();
    EXPECT_EQ(error.kind(), ErrorKind::WouldBlock) << error.message();
  }
  // The reader was not stalled: a request from this thread still gets its answer.
  auto answering = Start([scene] {
    WsPacket request = scene->peer.ReadPacket();
    scene->peer.SendPacket(MakePacket(request.cmd(), MsgResponse, "ok"));
  });
  auto reply = scene->client.Send(kModule, kOpenCamera, "", 5s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(Within(answering, 5s));
}

// ---------------------------------------------------------------------------
// The write queue is bounded: writes that timed out before they started are let
// go, and a write that does not fit fails at once.

using testing_support::RssKiB;

TEST(LinkReview, WritesThatTimedOutBeforeStartingAreLetGo) {
  auto scene = Connected(3);  // the peer reads nothing from here on
  const std::string mib(size_t{1} << 20, 'x');
  long before = RssKiB();
  std::map<ErrorKind, int> kinds;
  for (int i = 0; i < 300; ++i) {
    auto sent = scene->client.SendNotify(kModule, kOpenCamera, mib, 5ms);
    ++kinds[sent ? ErrorKind::None : sent.error().kind()];
  }
  long grown = RssKiB() - before;
  // A few are in the socket's buffers and one in flight; the rest are gone.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(grown, 64 * 1024) << "RSS grew by " << grown << " KiB";
#endif
  EXPECT_EQ(kinds[ErrorKind::Timeout] + kinds[ErrorKind::None], 300)
      << "writes refused although the ones before them had been let go";
  (void)scene->client.Close();
}

TEST(LinkReview, AWriteThatDoesNotFitFailsAtOnce) {
  auto peer = std::make_shared<WsPeer>(Address(4));
  kolvi::transport::ClientOptions options;
  options.maxQueuedWriteBytes = size_t{3} << 20;
  auto client = std::make_shared<Client>("test", 1, options);
  auto accepted = Start([peer] { peer->Accept(); });
  ASSERT_TRUE(client->Connect(Address(4)));
  ASSERT_TRUE(Within(accepted, 5s));
  const std::string mib(size_t{1} << 20, 'x');
  // The peer reads nothing: what the socket buffers do not take stays queued.
  std::vector<std::future<std::expected<void, kolvi::Error>>> writes;
  std::expected<void, kolvi::Error> refused;
  auto t0 = Clock::now();
  for (int i = 0; i < 64 && refused; ++i) {
    writes.push_back(Start([client, &mib] { return client->SendNotify(kModule, 1, mib, 20s); }));
    if (Within(writes.back(), 50ms)) refused = writes.back().get(), writes.pop_back();
  }
  ASSERT_FALSE(refused) << "64 MiB queued for a peer that reads nothing";
  EXPECT_EQ(refused.error().kind(), ErrorKind::QueueFull) << refused.error().message();
  EXPECT_LT(Ms(Clock::now() - t0), 10000);
  (void)client->Close();
  for (auto& w : writes) ASSERT_TRUE(Within(w, 5s));
}

// ---------------------------------------------------------------------------
// After any Close returns, no callback of the client runs: one from another thread
// waits for a Close still running in a callback.

TEST(LinkReview, ASecondCloseWaitsForTheFirstToFinish) {
  auto scene = Connected(5);
  std::atomic<bool> observerStarted{false}, observerDone{false};
  auto queue = scene->client.SubscribeNotifications([&](const Packet&) {
    if (observerStarted.exchange(true)) return;
    (void)scene->client.Close();
    std::this_thread::sleep_for(300ms);
    observerDone = true;
  });
  // The callback's Close may end the connection before all are written: the
  // peer's writes then fail (a broken pipe), which is the client doing its part.
  try {
    for (int i = 0; i < 70; ++i) scene->peer.SendPacket(MakePacket(kStreamType, MsgNotification));
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(Eventually([&] { return observerStarted.load(); }, 5s));
  (void)scene->client.Close();
  EXPECT_TRUE(observerDone) << "Close returned while the callback was still running";
}

// ---------------------------------------------------------------------------
// Requests of one command number at once are answered in order: the first reply
// goes to the oldest request.

TEST(LinkReview, RequestsOfOneCommandAtOnceEachGetTheirOwnReply) {
  auto scene = Connected(6);
  constexpr int kThreads = 8, kEach = 100;
  // The peer answers every request with its own data, in the order they came.
  auto echoing = Start([scene] {
    for (int i = 0; i < kThreads * kEach; ++i) {
      WsPacket request = scene->peer.ReadPacket();
      scene->peer.SendPacket(MakePacket(request.cmd(), MsgResponse, request.data()));
    }
  });
  std::atomic<int> right{0}, wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string data = fmt::format("{}/{}", t, i);
        auto reply = scene->client.Send(kModule, kOpenCamera, data, 10s);
        if (!reply) {
          ++failed;
        } else if ((*reply)->data() == data) {
          ++right;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, kThreads * kEach);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Within(echoing, 5s));
}

// ---------------------------------------------------------------------------
// A client whose connection ended connects again, with a fresh Ended().

TEST(LinkReview, AClientConnectsAgainAfterItsConnectionEnded) {
  auto scene = Connected(7);
  auto first = scene->client.Ended();
  scene->peer.Drop();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().kind(), ErrorKind::Closed);

  auto accepted = Start([scene] { scene->peer.Accept(); });
  auto again = scene->client.Connect(scene->address);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(Within(accepted, 5s));
  EXPECT_TRUE(scene->client.IsConnected());
  auto second = scene->client.Ended();
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the new connection's end";
  auto answering = Start([scene] {
    WsPacket request = scene->peer.ReadPacket();
    scene->peer.SendPacket(MakePacket(request.cmd(), MsgResponse, "again"));
  });
  auto reply = scene->client.Send(kModule, kOpenCamera, "", 5s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)->data(), "again");
  ASSERT_TRUE(Within(answering, 5s));
  ASSERT_TRUE(scene->client.Close());
  EXPECT_EQ(second.wait_for(1s), std::future_status::ready);
}

// ---------------------------------------------------------------------------
// Time-outs of "forever" wait; they do not overflow into the past.

TEST(LinkReview, ForeverTimeOutsWait) {
  for (auto timeout :
       {std::chrono::milliseconds::max(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::hours(24 * 365 * 400))}) {
    auto scene = Connected(8);
    auto sending =
        Start([scene, timeout] { return scene->client.Send(kModule, kOpenCamera, "", timeout); });
    EXPECT_FALSE(Within(sending, 300ms))
        << "Send with a time-out of " << timeout.count() << " ms ended at once";
    (void)scene->client.Close();
    ASSERT_TRUE(Within(sending, 5s));
    auto sent = sending.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::Closed) << sent.error().message();
  }

  auto scene = Connected(9);
  auto queue = scene->client.SubscribeNotifications();
  auto popping = Start([queue] { return queue->PopFor(std::chrono::nanoseconds::max()); });
  EXPECT_FALSE(Within(popping, 300ms)) << "PopFor(nanoseconds::max()) ended at once";
  scene->peer.SendPacket(MakePacket(kStreamType, MsgNotification));
  ASSERT_TRUE(Within(popping, 5s));
  EXPECT_TRUE(popping.get().has_value());
}

// ---------------------------------------------------------------------------
// A thread that cannot start fails Connect with an error, and undoes it.

TEST(LinkReview, AThreadThatCannotStartFailsConnectAndUndoesIt) {
  auto peer = std::make_shared<WsPeer>(Address(10));
  Client client("test", 1);
  failThreadStarts = 1;
  auto opened = client.Connect(Address(10));
  failThreadStarts = 0;
  ASSERT_FALSE(opened) << "Connect succeeded without its io thread";
  EXPECT_NE(opened.error().message().find("thread"), std::string::npos) << opened.error().message();
  EXPECT_FALSE(client.IsConnected());
  // Nothing is left that blocks the next try.
  auto accepted = Start([peer] { peer->Accept(); });
  auto again = client.Connect(Address(10));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(Within(accepted, 5s));
}

// ---------------------------------------------------------------------------
// A client destroyed while another thread waits in Send: the call ends with
// Closed, and nothing touches the client after it is gone.

TEST(LinkReview, DestroyingAClientEndsTheRequestsInProgress) {
  auto peer = std::make_shared<WsPeer>(Address(11));
  auto accepted = Start([peer] { peer->Accept(); });
  auto client = std::make_unique<Client>("test", 1);
  ASSERT_TRUE(client->Connect(Address(11)));
  ASSERT_TRUE(Within(accepted, 5s));
  std::vector<std::future<std::expected<Packet, kolvi::Error>>> sends;
  for (int i = 0; i < 4; ++i) {
    sends.push_back(
        Start([c = client.get(), i] { return c->Send(kModule, kOpenCamera + i, "", 10s); }));
  }
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  client.reset();
  EXPECT_LT(Ms(Clock::now() - t0), 3000);
  for (auto& s : sends) {
    ASSERT_TRUE(Within(s, 1s)) << "a Send outlived its client";
    auto sent = s.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::Closed) << sent.error().message();
  }
}

}  // namespace
