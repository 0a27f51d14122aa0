// What the link's threads cost a process: clients that share a runtime share its
// threads, a client that reconnects keeps its one io thread (and so the memory
// that thread's malloc arena holds), and a ReconnectingClient adds no thread of
// its own. The peers are telescope-sim processes, so that every thread counted
// here is the library's.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/transport/client.h"
#include "kolvi/transport/reconnecting_client.h"
#include "kolvi/transport/runtime.h"
#include "support/calls.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using kolvi::transport::ClientOptions;
using kolvi::transport::LinkState;
using kolvi::transport::ReconnectingClient;
using kolvi::transport::ReconnectOptions;
using kolvi::transport::Runtime;
using testing_support::Eventually;
using testing_support::Simulator;

std::string Address(int n) { return "127.61.0." + std::to_string(n); }

constexpr uint32_t kModuleWide = 2;
constexpr uint32_t kOpenCamera = 12000;

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
size_t Threads() { return Entries("/proc/self/task"); }
size_t Fds() { return Entries("/proc/self/fd"); }

// The sanitizers keep freed memory back (ASan's quarantine) or shadow it, so
// resident size says nothing of the library's there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeansSomething = false;
#else
constexpr bool kRssMeansSomething = true;
#endif

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Clients on one runtime: the process gains the runtime's threads and no more,
// and every client's callbacks run on them.

struct Shared {
  const char* name;
  unsigned threads;  // the runtime's
  int clients;
  int address;  // each case its own, as ctest runs them at once
};

void PrintTo(const Shared& c, std::ostream* out) { *out << c.name; }

class RuntimeShared : public testing::TestWithParam<Shared> {};

TEST_P(RuntimeShared, ClientsOnOneRuntimeRunOnItsThreadsAlone) {
  const Shared& c = GetParam();
  Simulator sim(Address(c.address));
  const size_t before = Threads();
  auto runtime = Runtime::Create(c.threads);
  ASSERT_TRUE(runtime);
  ClientOptions options;
  options.runtime = runtime;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < c.clients; ++i) {
    clients.push_back(std::make_unique<Client>("t" + std::to_string(i), 1, options));
    auto opened = clients.back()->Connect(Address(c.address));
    ASSERT_TRUE(opened) << "client " << i << ": " << opened.error().message();
  }
  EXPECT_EQ(Threads(), before + c.threads) << "threads of the process past those it had";

  // A request on each, answered on a thread of the runtime.
  std::mutex mu;
  std::set<std::thread::id> ran;
  std::vector<std::promise<bool>> answered(c.clients);
  for (int i = 0; i < c.clients; ++i) {
    auto sent =
        clients[i]->SendAsync(kModuleWide, kOpenCamera, "", 10s,
                              [&, i](std::expected<kolvi::transport::Packet, kolvi::Error> r) {
                                {
                                  std::lock_guard lock(mu);
                                  ran.insert(std::this_thread::get_id());
                                }
                                answered[i].set_value(r.has_value());
                              });
    ASSERT_TRUE(sent) << sent.error().message();
  }
  for (int i = 0; i < c.clients; ++i) {
    auto f = answered[i].get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "client " << i << " got no answer";
    EXPECT_TRUE(f.get()) << "client " << i << "'s request failed";
  }
  EXPECT_LE(ran.size(), size_t{c.threads});
  EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);
  for (auto& client : clients) EXPECT_TRUE(client->Close());
  clients.clear();
  runtime.reset();
  options.runtime.reset();  // the last handle
  EXPECT_TRUE(Eventually([&] { return Threads() == before; }, 10s))
      << Threads() - before << " threads left after the runtime went";
}

INSTANTIATE_TEST_SUITE_P(Runtimes, RuntimeShared,
                         testing::Values(Shared{"SixtyFourOnOneThread", 1, 64, 1},
                                         Shared{"SixtyFourOnThreeThreads", 3, 64, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The threading rules on a shared runtime. Two clients on one thread: what one
// client's callback may do to the other, and what Close waits for.

using Reply = std::expected<kolvi::transport::Packet, kolvi::Error>;

struct Pair {
  // a's peer answers; b's is `bAddress` (a's by default).
  explicit Pair(const std::string& address, unsigned threads = 1, std::string bAddress = "")
      : runtime(Runtime::Create(threads)), a("a", 1, On(runtime)), b("b", 1, On(runtime)) {
    auto ao = a.Connect(address);
    auto bo = b.Connect(bAddress.empty() ? address : bAddress);
    ok = ao && bo;
  }
  static ClientOptions On(std::shared_ptr<Runtime> r) {
    ClientOptions o;
    o.runtime = std::move(r);
    return o;
  }
  // Runs `fn` in a callback of a (the end of a request) and waits for it.
  void InCallbackOfA(std::function<void()> fn) {
    std::promise<void> ran;
    auto sent = a.SendAsync(kModuleWide, kOpenCamera, "", 10s, [&](Reply) {
      fn();
      ran.set_value();
    });
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }
  std::shared_ptr<Runtime> runtime;
  Client a, b;
  bool ok = false;
};

struct Blocking {
  const char* name;
  int address;  // each case its own, as ctest runs them at once
  // The kind it failed with, None if it did not.
  std::function<kolvi::ErrorKind(Client&, const std::string& address)> call;
};

void PrintTo(const Blocking& c, std::ostream* out) { *out << c.name; }

class RuntimeOtherClientsCallback : public testing::TestWithParam<Blocking> {};

TEST_P(RuntimeOtherClientsCallback, BlockingCallsOnTheSharedThreadAreRefusedAtOnce) {
  const Blocking& c = GetParam();
  Simulator sim(Address(c.address));
  Pair pair(Address(c.address));
  ASSERT_TRUE(pair.ok);
  kolvi::ErrorKind kind = kolvi::ErrorKind::None;
  ASSERT_NO_FATAL_FAILURE(pair.InCallbackOfA([&] { kind = c.call(pair.b, Address(c.address)); }));
  EXPECT_EQ(kind, kolvi::ErrorKind::WouldBlock);
  // b itself is untouched: a request from outside still gets its answer.
  auto answer = pair.b.Send(kModuleWide, kOpenCamera, "", 10s);
  EXPECT_TRUE(answer) << answer.error().message();
}

template <typename R>
kolvi::ErrorKind KindOf(const R& r) {
  return r ? kolvi::ErrorKind::None : r.error().kind();
}

INSTANTIATE_TEST_SUITE_P(Calls, RuntimeOtherClientsCallback,
                         testing::Values(Blocking{"Send", 4,
                                                  [](Client& c, const std::string&) {
                                                    return KindOf(
                                                        c.Send(kModuleWide, kOpenCamera, "", 5s));
                                                  }},
                                         Blocking{"SendNotify", 9,
                                                  [](Client& c, const std::string&) {
                                                    return KindOf(
                                                        c.SendNotify(kModuleWide, kOpenCamera, ""));
                                                  }},
                                         Blocking{"Connect", 10,
                                                  [](Client& c, const std::string& address) {
                                                    return KindOf(c.Connect(address));
                                                  }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeClose, FromOutsideItWaitsForEveryCallbackOfTheClientAndLeavesTheOtherRunning) {
  Simulator sim(Address(5));
  Pair pair(Address(5), 2);
  ASSERT_TRUE(pair.ok);
  std::atomic<bool> closed{false};
  std::atomic<int> late{0}, ran{0};
  for (int i = 0; i < 200; ++i) {
    auto sent = pair.a.SendAsync(kModuleWide, kOpenCamera, "", 10s, [&](Reply) {
      if (closed) ++late;
      std::this_thread::sleep_for(100us);
      if (closed) ++late;
      ++ran;
    });
    ASSERT_TRUE(sent) << sent.error().message();
  }
  EXPECT_TRUE(pair.a.Close());
  closed = true;
  EXPECT_EQ(ran.load(), 200) << "requests whose end was not told by the time Close returned";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(late.load(), 0) << "callbacks of a closed client ran after its Close returned";
  auto answer = pair.b.Send(kModuleWide, kOpenCamera, "", 10s);
  EXPECT_TRUE(answer) << answer.error().message();
}

TEST(RuntimeClose, FromAnotherClientsCallbackItReturnsAtOnceAndTheRequestsEndAfter) {
  Simulator sim(Address(6));
  Simulator mute(Address(7), "mute");
  Pair pair(Address(6), 1, Address(7));
  ASSERT_TRUE(pair.ok);
  // b's request waits forever: its peer never answers.
  std::promise<kolvi::ErrorKind> ended;
  auto sent = pair.b.SendAsync(kModuleWide, kOpenCamera, "", std::chrono::milliseconds::max(),
                               [&](Reply r) { ended.set_value(KindOf(r)); });
  ASSERT_TRUE(sent) << sent.error().message();
  bool returned = false;
  ASSERT_NO_FATAL_FAILURE(pair.InCallbackOfA([&] {
    (void)pair.b.Close();
    returned = true;
  }));
  EXPECT_TRUE(returned);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "b's request never ended";
  EXPECT_EQ(f.get(), kolvi::ErrorKind::Closed);
  EXPECT_FALSE(pair.b.IsConnected());
}

// ---------------------------------------------------------------------------
// One client, connected a hundred times to a peer that floods each connection
// and is then told something the client refuses to read (longer than its
// maxMessageBytes), which ends the connection: threads and descriptors stay
// where they were, and so does the memory, without MALLOC_ARENA_MAX.

TEST(RuntimeReconnects, AHundredConnectionsOfOneClientLeaveThreadsFdsAndMemoryFlat) {
  Simulator sim({"--load", "--addr", Address(2), "--count", "2000"});
  ClientOptions options;
  options.maxMessageBytes = 200;
  Client client("t", 1, options);
  auto notifications = client.SubscribeNotifications();
  auto cycle = [&](int i) {
    auto opened = client.Connect(Address(2));
    ASSERT_TRUE(opened) << "connection " << i << ": " << opened.error().message();
    auto ended = client.Ended();
    // Answered with its own data after the flood: too long for the client.
    auto sent = client.SendNotify(kModuleWide, kOpenCamera, std::string(400, 'x'));
    ASSERT_TRUE(sent) << sent.error().message();
    while (notifications->PopFor(1ms)) {
    }
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "connection " << i;
    EXPECT_NE(ended.get().message().find("exceeded the locally configured limit"),
              std::string::npos)
        << ended.get().message();
  };
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  const size_t threads = Threads(), fds = Fds();
  const long rss = RssKiB();
  for (int i = 5; i < 105; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(Fds(), fds);
  if (kRssMeansSomething) {
    EXPECT_LE(RssKiB() - rss, 1024) << "KiB more resident after 100 connections";
  }
}

// ---------------------------------------------------------------------------
// A ReconnectingClient runs on its client's io thread: connected, it costs the
// process what a connected Client costs.

TEST(RuntimeReconnecting, AReconnectingClientAddsNoThreadToItsClients) {
  Simulator sim(Address(3));
  const size_t before = Threads();
  size_t plain = 0;
  {
    Client client("t", 1);
    auto opened = client.Connect(Address(3));
    ASSERT_TRUE(opened) << opened.error().message();
    plain = Threads() - before;
  }
  ASSERT_TRUE(Eventually([&] { return Threads() == before; }, 10s));
  ReconnectOptions o;
  o.initialBackoff = 20ms;
  ReconnectingClient telescope("t", 1, "ws://" + Address(3) + ":9900/?client_id=t", o);
  telescope.Start();
  ASSERT_TRUE(telescope.WaitConnected(10s));
  EXPECT_EQ(Threads() - before, plain) << "a connected Client runs on " << plain;
  telescope.Close();
  EXPECT_EQ(telescope.State(), LinkState::Closed);
}

// ---------------------------------------------------------------------------
// A full Wait queue holds its own client's reader only: the other clients on the
// same one-thread runtime go on reading, so the pause is no blocked io thread.

TEST(RuntimePause, AFullWaitQueueHoldsItsOwnClientOnlyOnASharedThread) {
  constexpr int kFlood = 20000;  // the load peer's packets, then its one of cmd 15299
  Simulator held({"--load", "--addr", Address(9), "--count", std::to_string(kFlood)});
  Simulator free({"--load", "--addr", Address(10), "--count", std::to_string(kFlood)});
  auto runtime = Runtime::Create(1);
  ASSERT_TRUE(runtime);
  ClientOptions options;
  options.runtime = runtime;
  Client a("a", 1, options), b("b", 1, options);
  auto stuck = a.Subscribe(
      {.cmds = {}, .capacity = 4, .whenFull = kolvi::transport::FullQueue::Wait, .onDrop = {}});
  auto flowing = b.Subscribe(
      {.cmds = {}, .capacity = 64, .whenFull = kolvi::transport::FullQueue::Wait, .onDrop = {}});
  ASSERT_TRUE(a.Connect(Address(9)));
  ASSERT_TRUE(Eventually([&] { return stuck->size() == stuck->capacity(); }, 10s))
      << "the held client's queue never filled";

  ASSERT_TRUE(b.Connect(Address(10)));
  int got = 0;
  bool last = false;
  while (!last) {
    auto p = flowing->PopFor(20s);
    ASSERT_TRUE(p) << "the other client stopped after " << got << " packets";
    ++got;
    last = kolvi::transport::PacketCmd(*p) == 15299;
  }
  EXPECT_EQ(got, kFlood + 1);
  EXPECT_EQ(stuck->size(), stuck->capacity()) << "the held queue was never taken from";
  EXPECT_TRUE(a.IsConnected()) << "the held client's connection ended";

  // Taken from, the held client reads on.
  int rest = 0;
  while (auto p = stuck->PopFor(20s)) {
    if (kolvi::transport::PacketCmd(*p) == 15299) break;
    ++rest;
  }
  EXPECT_EQ(rest, kFlood);
}

}  // namespace
