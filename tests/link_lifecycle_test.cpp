// The link's life cycle against scripted peers: Close from any thread, a peer
// that half closes, Connect after Close, the memory kept once packets are let go,
// the name lookup within the connect budget, writes to a peer that reads nothing,
// the wake-up of every delivered packet, and Connect with the descriptor table
// full. Each test listens on an address of its own in 127.0.19.0/24 (or on
// 127.0.0.1 at a port of its own), so tests can run in parallel.
//
// A call that could stay stuck runs on a thread of its own (Start) and is waited
// for with a bound; the objects it uses are shared with that thread, so a call
// that never returns keeps them alive rather than touching freed memory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "support/calls.h"
#include "support/descriptors.h"
#include "support/process.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using kolvi::transport::MsgNotification;
using kolvi::transport::MsgResponse;
using kolvi::transport::Packet;
using kolvi::transport::SubscriberQueueCapacity;
using testing_support::Eventually;
using testing_support::MakePacket;
using testing_support::RunCommand;
using testing_support::Start;
using testing_support::Within;
using testing_support::WsPeer;

std::string Address(int n) { return "127.0.19." + std::to_string(n); }

constexpr uint32_t kModuleWide = 2;
constexpr uint32_t kOpenCamera = 12000;
constexpr uint32_t kStreamType = 15234;

// A scripted peer and a client.
struct Scene {
  explicit Scene(const std::string& address, unsigned short port = 9900)
      : peer(address, port), client("test", 1) {}
  WsPeer peer;
  Client client;
  bool connected = false;
};

// A scene whose client is connected (with the debug lines on if asked).
std::shared_ptr<Scene> Connected(const std::string& address, bool debug = false) {
  auto scene = std::make_shared<Scene>(address);
  scene->client.SetDebug(debug);
  auto accepted = Start([scene] { scene->peer.Accept(); });
  auto opened = scene->client.Connect(address);
  scene->connected = opened && Within(accepted, 5s);
  EXPECT_TRUE(scene->connected) << "no connection on " << address << ": "
                                << (opened ? "the peer did not accept" : opened.error().message());
  return scene;
}

// A request and its answer: once it is back, the reader has dealt with everything
// the peer sent before the answer.
::testing::AssertionResult RoundTrip(const std::shared_ptr<Scene>& scene) {
  auto answered = Start([scene] {
    WsPacket request = scene->peer.ReadPacket();
    scene->peer.SendPacket(MakePacket(request.cmd(), MsgResponse, "ok"));
  });
  auto reply = scene->client.Send(kModuleWide, kOpenCamera, "", 10s);
  if (!reply) return ::testing::AssertionFailure() << "round trip: " << reply.error().message();
  if (!Within(answered, 5s)) return ::testing::AssertionFailure() << "the peer did not answer";
  return ::testing::AssertionSuccess();
}

std::string StreamTypePayload(int type) {
  StreamType stream;
  stream.set_stream_type(type);
  return kolvi::proto::Encode(stream).value();
}

// ---------------------------------------------------------------------------
// Callbacks on the io thread: a DropObserver that closes the client, and one
// that throws. Each runs in a child process, so that a process that ends fails
// the case instead of the whole binary.

// The child's failure and its watchdog (support/descriptors.h).
using testing_support::ChildFails;
using testing_support::ChildWatchdog;

struct OnIoThread {
  const char* name;
  int address;
  // What the observer does on the first refused packet; sets `returned` if it
  // returns.
  std::function<void(Client&)> act;
  bool returns;
  // What standard error must show; the debug lines are on when it is not empty.
  const char* log;
};

void PrintTo(const OnIoThread& c, std::ostream* out) { *out << c.name; }

// Fills the queue (capacity 64) and one more, so that the observer runs; then the
// connection must end, Close must return from the test's thread, and the client
// must go away in order.
[[noreturn]] void RunOnIoThread(const OnIoThread& c) {
  ChildWatchdog(30s);
  {
    auto scene = Connected(Address(c.address), /*debug=*/c.log[0] != '\0');
    if (!scene->connected) ChildFails("no connection");
    std::atomic<bool> called{false}, returned{false};
    auto queue = scene->client.SubscribeNotifications([&](const Packet&) {
      if (called.exchange(true)) return;
      c.act(scene->client);
      returned = true;
    });
    static_assert(SubscriberQueueCapacity == 64);
    try {
      for (size_t i = 0; i < SubscriberQueueCapacity + 6; ++i) {
        scene->peer.SendPacket(MakePacket(kStreamType, MsgNotification, StreamTypePayload(1)));
      }
    } catch (const std::exception&) {
      // The client may be gone before the last packets: that is the point.
    }
    if (!Eventually([&] { return called.load(); }, 10s))
      ChildFails("the observer was never called");
    if (c.returns && !Eventually([&] { return returned.load(); }, 8s)) {
      ChildFails("the observer's call did not return");
    }
    if (!Eventually([&] { return !scene->client.IsConnected(); }, 8s)) {
      ChildFails("IsConnected() still true 8 s after the observer ran");
    }
    if (auto closed = scene->client.Close(); !closed) {
      // The observer closed the client already: this Close waits for that one to
      // finish and does nothing more.
      std::fprintf(stderr, "close: %s\n", closed.error().message().c_str());
    }
    if (queue->size() != SubscriberQueueCapacity) ChildFails("the full queue lost packets");
  }
  std::exit(0);
}

class LinkOnIoThread : public testing::TestWithParam<OnIoThread> {};

TEST_P(LinkOnIoThread, ACallbackThatClosesOrThrowsLeavesTheProcessRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OnIoThread& c = GetParam();
  EXPECT_EXIT(RunOnIoThread(c), testing::ExitedWithCode(0), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Observers, LinkOnIoThread,
    testing::Values(OnIoThread{"CloseFromTheObserver", 1,
                               [](Client& client) {
                                 if (auto closed = client.Close(); !closed) {
                                   ChildFails("Close on the io thread: " +
                                              closed.error().message());
                                 }
                               },
                               true, ""},
                    OnIoThread{"ObserverThrows", 2,
                               [](Client&) { throw std::runtime_error("the observer gave up"); },
                               false, "\\[WS\\] read error: [^\n]*the observer gave up"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A peer that sends a close frame and then neither answers nor closes TCP.

struct HalfClose {
  const char* name;
  int address;
  bool requestFirst;  // the request is waiting when the close frame comes
};

void PrintTo(const HalfClose& c, std::ostream* out) { *out << c.name; }

class LinkHalfClosed : public testing::TestWithParam<HalfClose> {};

TEST_P(LinkHalfClosed, TheLinkEndsSoonAndRequestsFailWithoutWaitingForTheirTimeOut) {
  const HalfClose& c = GetParam();
  auto scene = Connected(Address(c.address));
  ASSERT_TRUE(scene->connected);
  auto request = [scene] { return scene->client.Send(kModuleWide, kOpenCamera, "", 30s); };
  std::future<std::expected<Packet, kolvi::Error>> reply;
  if (c.requestFirst) {
    reply = Start(request);
    auto read = Start([scene] { scene->peer.ReadPacket(); });
    ASSERT_TRUE(Within(read, 5s)) << "the request never reached the peer";
    scene->peer.SendCloseFrame();
  } else {
    scene->peer.SendCloseFrame();
    std::this_thread::sleep_for(200ms);  // the frame has arrived
    reply = Start(request);
  }
  // "At once" for the waiting request, "well before its 30 s" for the later one.
  bool ended = Within(reply, c.requestFirst ? 5s : 8s);
  EXPECT_TRUE(ended) << "the request (time-out 30 s) still waits after the close frame";
  if (!ended) (void)scene->client.Close();  // releases it, so the case ends now
  ASSERT_TRUE(Within(reply, 10s));
  auto answer = reply.get();
  ASSERT_FALSE(answer) << "a request answered by a closing peer";
  EXPECT_EQ(answer.error().message().find("timeout"), std::string::npos)
      << answer.error().message();
  EXPECT_TRUE(Eventually([&] { return !scene->client.IsConnected(); }, 8s))
      << "IsConnected() still true 8 s after the peer's close frame";
}

INSTANTIATE_TEST_SUITE_P(Requests, LinkHalfClosed,
                         testing::Values(HalfClose{"WaitingWhenTheFrameComes", 10, true},
                                         HalfClose{"MadeAfterTheFrame", 11, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Connect after Close.

struct Reconnect {
  const char* name;
  int address;
  bool connectedBefore;  // Close ends a connection, or comes before any
  bool byURL;            // ConnectURL rather than Connect
};

void PrintTo(const Reconnect& c, std::ostream* out) { *out << c.name; }

class LinkConnectAfterClose : public testing::TestWithParam<Reconnect> {};

TEST_P(LinkConnectAfterClose, FailsWithoutDialling) {
  const Reconnect& c = GetParam();
  const std::string address = Address(c.address);
  const std::string url = fmt::format("ws://{}:9900/?client_id=test", address);
  std::shared_ptr<Scene> scene;
  std::shared_ptr<WsPeer> peer;
  std::shared_ptr<Client> client;
  if (c.connectedBefore) {
    scene = Connected(address);
    ASSERT_TRUE(scene->connected);
    peer = std::shared_ptr<WsPeer>(scene, &scene->peer);
    client = std::shared_ptr<Client>(scene, &scene->client);
  } else {
    peer = std::make_shared<WsPeer>(address);
    client = std::make_shared<Client>("test", 1);
  }
  ASSERT_TRUE(client->Close());

  auto attempt = Start([client, address, url, byURL = c.byURL] {
    return byURL ? client->ConnectURL(url) : client->Connect(address);
  });
  bool returned = Within(attempt, 3s);
  bool dialled = peer->HasPendingConnection();
  // A dial that went out waits for the handshake: let it have one, so it ends.
  std::future<void> accepted;
  if (!returned && dialled) accepted = Start([peer] { peer->Accept(); });
  ASSERT_TRUE(Within(attempt, 12s));
  auto connected = attempt.get();
  if (connected && accepted.valid() && Within(accepted, 5s)) {
    // Ends the stray connection's reader, without which the client's destructor
    // would wait for it: Close was spent before the connection existed.
    peer->Drop();
  }
  EXPECT_TRUE(returned) << "Connect after Close still running after 3 s";
  EXPECT_FALSE(dialled) << "Connect after Close dialled the peer";
  ASSERT_FALSE(connected) << "Connect after Close opened a connection";
  const std::string message = connected.error().message();
  EXPECT_EQ(message.rfind("ws dial " + url, 0), 0u) << message;
  EXPECT_NE(message.find("connection closed"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LinkConnectAfterClose,
    testing::Values(Reconnect{"ConnectOnAClientClosedBeforeUse", 20, false, false},
                    Reconnect{"ConnectURLOnAClientClosedBeforeUse", 21, false, true},
                    Reconnect{"ConnectOnAClientThatWasConnected", 22, true, false},
                    Reconnect{"ConnectURLOnAClientThatWasConnected", 23, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkLifecycle, CloseFromAnotherThreadEndsAConnectInProgress) {
  const std::string address = Address(24);
  auto peer = std::make_shared<WsPeer>(address);  // takes TCP, never answers the upgrade
  auto client = std::make_shared<Client>("test", 1);
  auto accepted = Start([peer] { peer->AcceptTcpOnly(); });
  auto attempt = Start([client, address] { return client->Connect(address); });
  ASSERT_TRUE(Within(accepted, 5s)) << "Connect never reached the peer";
  std::this_thread::sleep_for(200ms);
  auto closing = Start([client] { return client->Close(); });
  // The handshake's budget is 10 s; Close must not leave the call to spend it.
  bool prompt = Within(attempt, 3s);
  EXPECT_TRUE(prompt) << "Connect still running 3 s after Close";
  if (!prompt) peer->Drop();  // ends the handshake, so the case ends now
  ASSERT_TRUE(Within(attempt, 12s));
  auto connected = attempt.get();
  EXPECT_FALSE(connected) << "Connect succeeded although Close came first";
  EXPECT_TRUE(Within(closing, 5s)) << "Close did not return";
  EXPECT_FALSE(client->IsConnected());
}

// ---------------------------------------------------------------------------
// Memory kept once every packet is let go: the heap in use as glibc counts it,
// or as the sanitizer's own allocator does in the sanitized builds.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOLVI_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOLVI_SANITIZER_HEAP 1
#endif
#endif

#ifdef KOLVI_SANITIZER_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
#endif

struct Burst {
  const char* name;
  int address;
  size_t packets;
  size_t size;
};

void PrintTo(const Burst& c, std::ostream* out) { *out << c.name; }

class LinkMemory : public testing::TestWithParam<Burst> {};

TEST_P(LinkMemory, PacketsLetGoAreNotKeptWhileTheLinkIdles) {
  const Burst& c = GetParam();
  auto scene = Connected(Address(c.address));
  ASSERT_TRUE(scene->connected);
  auto queue = scene->client.SubscribeNotifications();
  ASSERT_TRUE(RoundTrip(scene));
  ASSERT_TRUE(queue->PopFor(5s).has_value());  // the answer, offered to the queue too
  const size_t baseline = HeapInUse();

  // In batches that the queue holds whole, so that nothing is dropped.
  const size_t batch = SubscriberQueueCapacity / 2;
  for (size_t sent = 0; sent < c.packets;) {
    size_t n = std::min(batch, c.packets - sent);
    auto sending = Start([scene, n, size = c.size] {
      for (size_t i = 0; i < n; ++i) {
        scene->peer.SendPacket(MakePacket(15203, MsgNotification, std::string(size, 'p')));
      }
    });
    for (size_t i = 0; i < n; ++i) {
      auto p = queue->PopFor(10s);
      ASSERT_TRUE(p.has_value()) << "packet " << sent + i << " never came";
      ASSERT_EQ((*p)->data().size(), c.size);
    }
    ASSERT_TRUE(Within(sending, 10s));
    sent += n;
  }
  ASSERT_TRUE(RoundTrip(scene));  // the reader is idle again
  ASSERT_TRUE(queue->PopFor(5s).has_value());
  EXPECT_EQ(queue->dropped(), 0u);

  const size_t now = HeapInUse();
  const size_t allowance = size_t{2} << 20;
  EXPECT_LT(now, baseline + allowance)
      << "heap in use " << (static_cast<double>(now) - static_cast<double>(baseline)) / (1 << 20)
      << " MiB above the connected client's after " << c.packets << " packets of " << c.size
      << " bytes, all let go";
}

INSTANTIATE_TEST_SUITE_P(Bursts, LinkMemory,
                         testing::Values(Burst{"ThreeHundredOf60KiB", 30, 300, size_t{60} * 1024},
                                         Burst{"OneOf16MiB", 31, 1, size_t{16} * 1024 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The name lookup within the connect budget: a name server that never answers,
// and a resolver told to wait 15 s twice. The command runs in a mount namespace
// of its own, where that resolver configuration covers /etc/resolv.conf.

TEST(LinkLifecycle, ConnectToANameEndsWithinItsBudgetWhenTheNameServerIsSilent) {
  auto probe = RunCommand({"unshare", "-m", "--propagation", "private", "true"}, 20s);
  if (probe.exitStatus != 0) {
    GTEST_SKIP() << "no private mount namespace here (unshare -m): " << probe.err;
  }
  const char* kServer = "127.0.19.53";
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ASSERT_EQ(::inet_pton(AF_INET, kServer, &at.sin_addr), 1);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
      << "cannot listen on " << kServer << ":53";

  const std::string conf =
      testing::TempDir() + "link_lifecycle_resolv_" + std::to_string(::getpid()) + ".conf";
  {
    std::ofstream out(conf);
    out << "nameserver " << kServer << "\noptions timeout:15 attempts:2\n";
  }
  const std::string name = "telescope.invalid-name.test";
  auto run = RunCommand({"unshare", "-m", "--propagation", "private", "sh", "-c",
                         "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" \"$2\"", conf,
                         testing_support::CamprobePath(), name},
                        120s);
  // The lookup reached the silent server: the case tested what it means to.
  char query[512];
  int queries = 0;
  while (::recv(dns, query, sizeof query, MSG_DONTWAIT) > 0) ++queries;
  ::close(dns);
  std::remove(conf.c_str());

  EXPECT_GT(queries, 0) << "no lookup reached " << kServer << "; stderr: " << run.err;
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_NE(run.err.find("ERROR: connect: ws dial ws://" + name + ":9900/?client_id=camprobe: "),
            std::string::npos)
      << run.err;
  EXPECT_LT(run.elapsed, 14s) << "the connect budget is 10 s; the run took " << run.elapsed.count()
                              << " ms; stderr: " << run.err;
}

// ---------------------------------------------------------------------------
// IsConnected asked while Connect runs (ThreadSanitizer sees the race).

TEST(LinkLifecycle, IsConnectedMayBeAskedWhileConnectRuns) {
  const std::string address = Address(40);
  auto peer = std::make_shared<WsPeer>(address);
  auto client = std::make_shared<Client>("test", 1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto polling = Start([client, stop] {
    bool seenUp = false, downAfterUp = false;
    while (!stop->load()) {
      bool up = client->IsConnected();
      if (seenUp && !up) downAfterUp = true;
      seenUp = seenUp || up;
    }
    return !downAfterUp;
  });
  auto accepted = Start([peer] { peer->Accept(); });
  auto connected = client->Connect(address);
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE(Within(accepted, 5s));
  EXPECT_TRUE(client->IsConnected());
  std::this_thread::sleep_for(20ms);
  stop->store(true);
  ASSERT_TRUE(Within(polling, 5s));
  EXPECT_TRUE(polling.get()) << "IsConnected() went back to false while the link stood";
}

// ---------------------------------------------------------------------------
// A notification to a peer that reads nothing: the write never completes.

TEST(LinkLifecycle, ANotifyToAPeerThatStopsReadingFailsInsteadOfWaitingForever) {
  auto scene = Connected(Address(50));  // the peer reads nothing from here on
  ASSERT_TRUE(scene->connected);
  auto sending = Start([scene]() -> std::expected<void, kolvi::Error> {
    const std::string big(size_t{8} << 20, 'n');
    // Far more than the socket buffers of both ends hold.
    for (int i = 0; i < 8; ++i) {
      auto sent = scene->client.SendNotify(kModuleWide, kOpenCamera, big, 2s);
      if (!sent) return sent;
    }
    return {};
  });
  bool ended = Within(sending, 15s);
  EXPECT_TRUE(ended) << "SendNotify still waiting after 15 s on a peer that reads nothing";
  if (!ended) (void)scene->client.Close();  // aborts the write, so the case ends now
  ASSERT_TRUE(Within(sending, 10s));
  auto sent = sending.get();
  if (ended) {
    ASSERT_FALSE(sent) << "64 MiB written to a peer that reads nothing";
    EXPECT_EQ(sent.error().kind(), kolvi::ErrorKind::Timeout) << sent.error().message();
  }
}

// ---------------------------------------------------------------------------
// Every packet delivered to a queue wakes its consumer, also when the reader
// ends right after delivering it.

enum class Ending { DropTcp, CloseHandshake, CloseFrameAndHold };

struct LastPackets {
  const char* name;
  int address;
  size_t packets;  // fewer than the reader's periodic wake-up (16)
  Ending ending;
};

void PrintTo(const LastPackets& c, std::ostream* out) { *out << c.name; }

class LinkWakes : public testing::TestWithParam<LastPackets> {};

TEST_P(LinkWakes, ASleepingConsumerGetsThePacketsSentJustBeforeTheEnd) {
  const LastPackets& c = GetParam();
  // Several connections in turn, since whether the wake-up is lost depends on
  // where the reader is when the last packet comes.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto scene = Connected(Address(c.address));
    ASSERT_TRUE(scene->connected);
    auto queue = scene->client.SubscribeNotifications();
    auto consumer = Start([queue, n = c.packets] {
      size_t got = 0;
      while (got < n && queue->PopFor(5s)) ++got;
      return got;
    });
    std::this_thread::sleep_for(50ms);  // past the consumer's spin: it sleeps
    auto script = Start([scene, n = c.packets, ending = c.ending] {
      for (size_t i = 0; i < n; ++i) {
        scene->peer.SendPacket(MakePacket(kStreamType, MsgNotification, StreamTypePayload(1)));
      }
      switch (ending) {
        case Ending::DropTcp: scene->peer.Drop(); break;
        case Ending::CloseHandshake: scene->peer.Close(); break;
        case Ending::CloseFrameAndHold: scene->peer.SendCloseFrame(); break;
      }
    });
    ASSERT_TRUE(Within(script, 5s)) << "the peer's script did not end";
    // Each PopFor waits at most 5 s; all of them together are well within that.
    ASSERT_TRUE(Within(consumer, 8s));
    EXPECT_EQ(consumer.get(), c.packets);
    (void)scene->client.Close();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, LinkWakes,
    testing::Values(LastPackets{"OneThenDrop", 60, 1, Ending::DropTcp},
                    LastPackets{"FifteenThenDrop", 61, 15, Ending::DropTcp},
                    LastPackets{"OneThenCloseHandshake", 62, 1, Ending::CloseHandshake},
                    LastPackets{"FifteenThenCloseHandshake", 63, 15, Ending::CloseHandshake},
                    LastPackets{"OneThenCloseFrame", 64, 1, Ending::CloseFrameAndHold},
                    LastPackets{"FifteenThenCloseFrame", 65, 15, Ending::CloseFrameAndHold}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A packet in a text frame: its bytes must be valid UTF-8 (RFC 6455), and a real
// command number's are not (15234 encodes as 0x82 0x77). The reader ends.

TEST(LinkLifecycle, ARealCommandInATextFrameEndsTheConnectionWithInvalidUTF8) {
  auto scene = Connected(Address(70), /*debug=*/true);
  ASSERT_TRUE(scene->connected);
  auto queue = scene->client.SubscribeNotifications();
  testing::internal::CaptureStderr();
  scene->peer.SendPacket(MakePacket(kStreamType, MsgNotification, StreamTypePayload(1)),
                         /*text=*/true);
  // The client answers with a close frame; the peer's answer to it closes TCP.
  auto closing = Start([scene] {
    try {
      scene->peer.ReadMessage();
    } catch (const std::exception&) {
      // the closing handshake: no message comes
    }
  });
  bool ended = Eventually([&] { return !scene->client.IsConnected(); }, 8s);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended) << "IsConnected() still true after the text frame; log:\n" << log;
  EXPECT_TRUE(Within(closing, 5s)) << "the client never answered the close";
  EXPECT_NE(log.find("[WS] read error: The WebSocket frame payload was not valid utf8"),
            std::string::npos)
      << log;
  EXPECT_EQ(queue->size(), 0u) << "the packet was delivered after all";
}

// ---------------------------------------------------------------------------
// Out of descriptors: each step of a dial that takes one (the connection's own
// event and poll descriptors, its timer's, its socket; a name's lookup) fails,
// and Connect returns why instead of ending the process with Asio's exception.
// Once descriptors are free again the same client connects. Each case runs in a
// child process, whose table it fills.

struct NoDescriptors {
  const char* name;
  int address;  // by name: 127.0.0.1 (which "localhost" names) at port 29980 + address
  bool byName;
  int spare;         // entries left free in the table
  const char* says;  // what the error ends with
};

void PrintTo(const NoDescriptors& c, std::ostream* out) { *out << c.name; }

[[noreturn]] void RunNoDescriptors(const NoDescriptors& c) {
  testing_support::ChildWatchdog(30s);
  {
    const std::string address = c.byName ? "127.0.0.1" : Address(c.address);
    const auto port = static_cast<unsigned short>(c.byName ? 29980 + c.address : 9900);
    const std::string url =
        fmt::format("ws://{}:{}/?client_id=test", c.byName ? "localhost" : address.c_str(), port);
    auto scene = std::make_shared<Scene>(address, port);
    {
      testing_support::FullTable table(c.spare);
      if (!table.full()) testing_support::ChildFails("the descriptor table could not be filled");
      auto opened = scene->client.ConnectURL(url);
      if (opened) testing_support::ChildFails("Connect succeeded with the table full");
      const std::string why = opened.error().message();
      std::fprintf(stderr, "connect: %s\n", why.c_str());
      if (opened.error().kind() != kolvi::ErrorKind::DialFailed) {
        testing_support::ChildFails("not a failed dial: " + why);
      }
      if (!why.starts_with("ws dial " + url + ": ")) testing_support::ChildFails(why);
    }
    auto accepted = Start([scene] { scene->peer.Accept(); });
    auto opened = scene->client.ConnectURL(url);
    if (!opened) {
      testing_support::ChildFails("with descriptors free again: " + opened.error().message());
    }
    if (!Within(accepted, 5s)) testing_support::ChildFails("the peer did not accept");
    (void)scene->client.Close();
  }
  std::exit(0);
}

class LinkNoDescriptors : public testing::TestWithParam<NoDescriptors> {};

TEST_P(LinkNoDescriptors, ConnectFailsWithTheCauseAndALaterOneSucceeds) {
  KOLVI_SKIP_IF_FULL_TABLE_BREAKS_UBSAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const NoDescriptors& c = GetParam();
  EXPECT_EXIT(RunNoDescriptors(c), testing::ExitedWithCode(0),
              std::string("connect: ws dial [^\n]*: ") + c.says + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Spare, LinkNoDescriptors,
    testing::Values(
        // The io_context's eventfd, then its epoll instance.
        NoDescriptors{"NoneFree", 80, false, 0, "start the connection: Too many open files"},
        NoDescriptors{"OneFree", 81, false, 1, "start the connection: Too many open files"},
        // The timerfd (Asio does without), then the socket.
        NoDescriptors{"TwoFree", 82, false, 2, "Too many open files"},
        NoDescriptors{"ThreeFree", 83, false, 3, "Too many open files"},
        NoDescriptors{"ByNameNoneFree", 0, true, 0, "start the connection: Too many open files"},
        // The lookup, which cannot read /etc/hosts: as the resolver words it.
        NoDescriptors{"ByNameThreeFree", 1, true, 3, "(Host not found|Too many open files)[^\n]*"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
