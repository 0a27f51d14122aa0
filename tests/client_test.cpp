// The connection against a scripted peer on a loopback address of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "kolvi/api/client.h"
#include "kolvi/proto/codec.h"
#include "kolvi/transport/client.h"
#include "support/link.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using kolvi::transport::MsgNotification;
using kolvi::transport::MsgReply;
using kolvi::transport::MsgRequest;
using kolvi::transport::MsgResponse;
using kolvi::transport::Packet;
using testing_support::MakePacket;
using testing_support::WsPeer;

// Each test listens on an address of its own, so tests can run in parallel.
std::string Address(int n) { return "127.0.10." + std::to_string(n); }

// A connected client on 127.0.10.n.
struct Link : testing_support::Link {
  // Takes only the last part of the address, so a number used twice in this file would make two
  // tests share one listening address. The peer and the client come from the base.
  explicit Link(int n, std::string clientID = "test")
      : testing_support::Link(Address(n), std::move(clientID)) {}
};

TEST(Client, HandshakeSendsTheExactURLAndNoHeadersOfItsOwn) {
  Link link(1, "camprobe");
  const auto& req = link.peer.handshake();
  EXPECT_EQ(req.method(), kolvi::http::verb::get);
  EXPECT_EQ(req.target(), "/?client_id=camprobe");
  // Compares the full set of names, so a header added by the client or its library fails the test,
  // not just a missing one. The order of the headers is left open.
  std::set<std::string> names;
  for (const auto& field : req) names.insert(std::string(field.name_string()));
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version"}));
  // The port is part of the Host value because 9900 isn't the default port of the ws scheme.
  EXPECT_EQ(req[kolvi::http::field::host], "127.0.10.1:9900");
  EXPECT_TRUE(link.client.IsConnected());
}

TEST(Client, FacadeRequestCarriesTheDocumentedEnvelopeAndGetsItsReply) {
  WsPeer peer(Address(2));
  kolvi::api::Telescope telescope("camprobe");
  // The peer has to run in a thread of its own: Connect doesn't return before the handshake is
  // answered, and SendRaw waits for the reply.
  std::thread script([&] {
    peer.Accept();
    // Starts as true, so the check below passes only if ReadMessage reported a binary frame.
    bool text = true;
    std::string bytes = peer.ReadMessage(&text);
    EXPECT_FALSE(text);
    // E0 5D is the command: 93 * 128 + 96 = 12000. 3A 02 wraps the two payload bytes as field 7,
    // and 42 08 the client id as field 8. Field 6 is zero and therefore missing. The caller
    // supplied only the command, the payload and the id; the other values come from the facade.
    const unsigned char want[] = {0x08, 0x02, 0x10, 0x03, 0x18, 0x01, 0x20, 0x02, 0x28,
                                  0xE0, 0x5D, 0x3A, 0x02, 0x10, 0x01, 0x42, 0x08, 0x63,
                                  0x61, 0x6D, 0x70, 0x72, 0x6F, 0x62, 0x65};
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(want), sizeof want));
    peer.SendPacket(MakePacket(12000, MsgResponse, "\x08\x07"));
  });
  ASSERT_TRUE(telescope.Connect(Address(2)));
  auto reply = telescope.SendRaw(12000, std::string("\x10\x01", 2));
  // Joined before the assertion on the reply: an ASSERT that fails returns at once, and destroying
  // a thread that is still joinable ends the whole program.
  script.join();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)->cmd(), 12000u);
  EXPECT_EQ((*reply)->data(), "\x08\x07");
}

TEST(Client, ImmediateRepliesAreNeverLost) {
  // The peer answers as fast as it can; a reply that arrives before the write call
  // returns must still complete its request.
  Link link(3);
  // Many rounds are needed because the race is narrow. If a request were registered as waiting
  // only after its write, some reply would find nobody and the round would time out.
  constexpr int kRounds = 200;
  std::thread script([&] {
    for (int i = 0; i < kRounds; ++i) {
      WsPacket req = link.peer.ReadPacket();
      link.peer.SendPacket(MakePacket(req.cmd(), MsgResponse));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The command runs through 12000 to 12006, so round 8 uses 12001. A reply left over from the
    // round before would carry another number and be noticed.
    auto reply = link.client.Send(2, 12000 + i % 7, "", 5s);
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
    EXPECT_EQ((*reply)->cmd(), 12000u + i % 7);
  }
  script.join();
}

TEST(Client, PacketTypeDecidesWhoIsServedFirst) {
  Link link(4);
  auto sub = link.client.SubscribeNotifications();
  // All four types complete the request, since the waiter is found by command number. The type
  // only settles whether the subscribers or the waiter get the packet first.
  for (uint32_t type : {MsgRequest, MsgResponse, MsgNotification, MsgReply}) {
    std::thread script([&] {
      WsPacket req = link.peer.ReadPacket();
      link.peer.SendPacket(MakePacket(req.cmd(), type));
    });
    auto reply = link.client.Send(9, 15300, "", 5s);
    script.join();
    ASSERT_TRUE(reply) << "type " << type;
    EXPECT_EQ((*reply)->type(), type);
    if (type == MsgNotification) {
      // Offered to the subscribers before the waiter got it: already queued.
      auto queued = sub->TryPop();
      ASSERT_TRUE(queued.has_value());
      // Compares pointers: both sides hold the same packet object, so a receiver must not treat it
      // as its own copy to change.
      EXPECT_EQ(queued->get(), reply->get()) << "decoded once, shared";
    } else {
      // Here the waiter is served first, so Send may return before the packet is queued. TryPop
      // could come too early, hence the wait.
      auto queued = sub->PopFor(5s);
      ASSERT_TRUE(queued.has_value()) << "type " << type;
      EXPECT_EQ(queued->get(), reply->get());
    }
  }
}

TEST(Client, PacketsWithoutWaiterReachSubscribersOnlyAndAreNotSeenByLaterRequests) {
  Link link(5);
  auto a = link.client.SubscribeNotifications();
  auto b = link.client.SubscribeNotifications();
  // No request is waiting yet, so this packet has only the two subscribers to go to.
  link.peer.SendPacket(MakePacket(12000, MsgResponse, "early"));
  // Waiting for both queues does more than check the data. It proves that the client has handled
  // the early packet before the request below is registered; otherwise that packet could answer
  // it.
  for (auto& q : {a, b}) {
    auto p = q->PopFor(5s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->data(), "early");
  }
  std::thread script([&] {
    // Reads the request before replying, so the reply can't overtake the registration of its
    // waiter.
    link.peer.ReadPacket();
    link.peer.SendPacket(MakePacket(12000, MsgResponse, "late"));
  });
  auto reply = link.client.Send(2, 12000, "", 5s);
  script.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)->data(), "late");
}

TEST(Client, FullSubscriberLosesPacketsAloneAndKeepsTheFirst64) {
  Link link(6);
  auto idle = link.client.SubscribeNotifications();
  auto busy = link.client.SubscribeNotifications();
  // Two batches, each ended by the reply to a request, so that the busy subscriber
  // can be drained between them and never fills up. The replies are of the
  // notification type: offered to the subscribers before the request returns.
  int next = 0;
  // Sends count notifications and then the packet that completes the request. The counter is
  // touched by one script thread at a time, and the join between the batches orders the accesses.
  auto batch = [&](int count, uint32_t endCmd) {
    std::thread script([&] {
      link.peer.ReadPacket();
      for (int i = 0; i < count; ++i) {
        link.peer.SendPacket(MakePacket(15234, MsgNotification, std::to_string(next++)));
      }
      link.peer.SendPacket(MakePacket(endCmd, MsgNotification));
    });
    // When Send returns, the whole batch has been offered to the subscribers, because packets are
    // handled in order and the last one is queued before the waiter is released. That is why
    // TryPop needs no waiting below.
    ASSERT_TRUE(link.client.Send(9, endCmd, "", 5s));
    script.join();
    // One more than count, because the closing packet is in the queue too.
    for (int i = 0; i <= count; ++i) ASSERT_TRUE(busy->TryPop().has_value());
    EXPECT_FALSE(busy->TryPop().has_value());
  };
  batch(40, 15300);
  batch(30, 15301);
  EXPECT_EQ(busy->dropped(), 0u);
  EXPECT_EQ(idle->size(), 64u);
  // 40 + 1 + 30 + 1 packets were offered and 64 kept, so the last eight are lost. The newest
  // packets are dropped, not the oldest.
  EXPECT_EQ(idle->dropped(), 72u - 64u);
  for (int i = 0; i < 64; ++i) {
    auto p = idle->TryPop();
    ASSERT_TRUE(p.has_value());
    // 40 notifications, the first reply, then the second batch from its start.
    std::string want = i < 40 ? std::to_string(i) : i == 40 ? "" : std::to_string(i - 1);
    // Item 39 holds "39", item 40 is the empty reply, and from there the numbers lag by one: item
    // 41 holds "40" and item 63 holds "62".
    EXPECT_EQ((*p)->data(), want) << i;
  }
}

TEST(Client, UndecodableMessagesAreSkippedAndTextMessagesDecodeLikeBinary) {
  Link link(7);
  link.client.SetDebug(true);
  // Every byte of this packet is ASCII (its command number is below 128), so it is
  // valid text. A real command number such as 15234 encodes with a byte >= 0x80
  // that is no valid UTF-8, and such a text frame ends the connection instead:
  // LinkLifecycle.ARealCommandInATextFrameEndsTheConnectionWithInvalidUTF8.
  const std::string asText = MakePacket(100, MsgNotification, "as text").SerializeAsString();
  // A precondition of the test itself: with any byte from 0x80 on, the text frame below would no
  // longer be valid UTF-8.
  ASSERT_TRUE(std::all_of(asText.begin(), asText.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  auto sub = link.client.SubscribeNotifications();
  // The capture starts before the first message goes out, since the reader thread logs as soon as
  // it receives one.
  testing::internal::CaptureStderr();
  // The length byte promises five bytes and two follow, so decoding fails on a message of four
  // bytes, the number the log must show.
  link.peer.SendBytes("\x0a\x05zz", false);  // length runs past the end
  link.peer.SendBytes("not a packet!!", true);
  link.peer.SendBytes(asText, true);
  // The valid packet was sent last, so once it arrives the two bad ones have been handled and
  // logged. It also shows that they didn't end the connection.
  auto p = sub->PopFor(5s);
  // Taken before the first assertion, because a test that returned early would leave stderr
  // redirected for the tests after it.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->data(), "as text");
  EXPECT_NE(log.find("[WS] unmarshal error: "), std::string::npos) << log;
  EXPECT_NE(log.find(" (raw 4 bytes)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" (raw 14 bytes)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WS] recv cmd=100 module=9 type=2 data=7 bytes\n"), std::string::npos) << log;
  // The protobuf library would print parse complaints of its own; only the client's log lines may
  // appear.
  EXPECT_EQ(log.find("libprotobuf"), std::string::npos) << log;
}

TEST(Client, FacadeTimeoutNamesTheCommandAndTheLateAnswerGoesToSubscribersOnly) {
  WsPeer peer(Address(8));
  kolvi::api::Telescope telescope("t");
  // The handshake needs both ends at once, so the peer accepts in a thread while Connect runs
  // here.
  std::thread accept([&] { peer.Accept(); });
  ASSERT_TRUE(telescope.Connect(Address(8)));
  accept.join();
  // Subscribed before the request, so the queue is in place when the late answer comes.
  auto sub = telescope.Notifications();
  // Takes the request off the connection and leaves it unanswered.
  std::thread script([&] { peer.ReadPacket(); });
  auto start = std::chrono::steady_clock::now();
  auto reply = telescope.SendRaw(12000, "");
  auto waited = std::chrono::steady_clock::now() - start;
  script.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "timeout waiting for response to cmd 12000");
  // The facade takes no time-out argument and waits ten seconds by itself, so this test needs at
  // least that long.
  EXPECT_GE(waited, 10s);

  // The request has given up by now, so nobody waits for 12000, and the packet reaches the
  // subscriber alone.
  peer.SendPacket(MakePacket(12000, MsgResponse, "late"));
  auto p = sub->PopFor(5s);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->data(), "late");
}

TEST(Client, CloseReleasesAWaitingRequest) {
  Link link(9);
  // Fulfilled once the peer has read the request, so Close meets a request that was already sent
  // and not one still about to be written.
  std::promise<void> requested;
  std::thread script([&] {
    link.peer.ReadPacket();
    requested.set_value();
  });
  auto pending =
      std::async(std::launch::async, [&] { return link.client.Send(2, 12000, "", 60s); });
  requested.get_future().wait();
  EXPECT_TRUE(link.client.Close());
  // The request has a time-out of 60 seconds. If Close didn't wake it, the text would name the
  // time-out instead.
  auto reply = pending.get();
  script.join();
  ASSERT_FALSE(reply);
  // A close by the program has no cause to report, so no text follows as it does after a dropped
  // connection.
  EXPECT_EQ(reply.error().message(), "connection closed");
  EXPECT_FALSE(link.client.IsConnected());

  // A later request fails on writing; a second Close does nothing.
  auto later = link.client.Send(2, 12000, "", 1s);
  // The prefix differs from the error above: this request never got as far as waiting, because its
  // write already failed.
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().message().starts_with("ws write: ")) << later.error().message();
  EXPECT_TRUE(link.client.Close());
}

TEST(Client, CloseWithoutAConnectionOnlyRaisesTheSignal) {
  Client never("t", 1);
  // Close counts as a success even when there is nothing to close, so cleanup code can call it
  // whatever happened before.
  EXPECT_TRUE(never.Close());
  EXPECT_FALSE(never.IsConnected());

  Client failed("t", 1);
  ASSERT_FALSE(failed.Connect(Address(10)));  // nothing listens there
  EXPECT_TRUE(failed.Close());
}

TEST(Client, ConnectFailuresWrapTheirCause) {
  Client refused("cli", 1);
  auto r = refused.Connect(Address(11));
  ASSERT_FALSE(r);
  // The message puts the step and the full URL before the system's text, while the error keeps the
  // cause as an object of its own.
  EXPECT_EQ(r.error().message(),
            "ws dial ws://127.0.10.11:9900/?client_id=cli: Connection refused");
  ASSERT_NE(r.error().cause(), nullptr);
  // The code is still reachable through the wrapper, so a program can compare it without reading
  // the text.
  EXPECT_EQ(r.error().code(), std::errc::connection_refused);

  WsPeer peer(Address(12));
  // The peer completes the TCP connection and then refuses the upgrade with status 403, which is a
  // different failure from the refused connection above.
  std::thread reject([&] { peer.AcceptAndReject(403); });
  Client declined("cli", 1);
  auto d = declined.Connect(Address(12));
  reject.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("ws dial ws://127.0.10.12:9900/?client_id=cli: "))
      << d.error().message();
  // Follows the chain to its innermost error and compares it with the text Beast itself gives for
  // a declined upgrade, so the test doesn't depend on the wording.
  EXPECT_EQ(d.error().root().context(),
            kolvi::beast::error_code(kolvi::websocket::error::upgrade_declined).message());
}

TEST(Client, InvalidAddressesAreRefusedBeforeAnythingIsSent) {
  // Listens on the very address that several bad inputs contain. A client that cut the extra part
  // off and connected would be caught by the last check.
  WsPeer peer(Address(13));
  // The list covers a path, a port, a query, user information, a fragment, a space, an empty text,
  // a line break and a shortened IPv4 form. The address is placed into a URL, where each of these
  // would change the meaning or break the syntax.
  for (std::string bad : {"127.0.10.13/x", "127.0.10.13:8092", "127.0.10.13?a", "u@127.0.10.13",
                          "127.0.10.13#f", "a b", "", "host\n", "10.1"}) {
    Client client("cli", 1);
    auto r = client.Connect(bad);
    ASSERT_FALSE(r) << bad;
    // The refused text is quoted as it was given, even with its line break, so the caller sees
    // what was passed.
    EXPECT_TRUE(r.error().message().starts_with("ws dial ws://" + bad +
                                                ":9900/?client_id=cli: invalid address"))
        << r.error().message();
  }
  EXPECT_FALSE(peer.HasPendingConnection());
}

TEST(Client, PeerDropEndsTheConnectionAndRequestsFailAtOnceWithItsCause) {
  Link link(14);
  link.client.SetDebug(true);
  // Started before the drop, because the reader may log its error at once.
  testing::internal::CaptureStderr();
  link.peer.Drop();
  // Whether the request was waiting when the reader ended or came after, it ends
  // with the cause, long before its time-out.
  auto reply = link.client.Send(2, 12000, "", 60s);
  auto ended = link.client.Ended();
  // Waits for the end of the connection before the log is collected, so the reader's line is in
  // it.
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), kolvi::ErrorKind::Closed) << reply.error().message();
  // Two texts are possible, since the request may fail on writing or be released by the reader.
  // The kind is Closed either way, which is what a caller should test.
  EXPECT_TRUE(reply.error().message().starts_with("connection closed: ") ||
              reply.error().message().starts_with("ws write: "))
      << reply.error().message();
  // This error comes from the end of the connection itself, so it has only the one form.
  EXPECT_TRUE(ended.get().message().starts_with("connection closed: ")) << ended.get().message();
  EXPECT_EQ(ended.get().kind(), kolvi::ErrorKind::Closed);
  EXPECT_FALSE(link.client.IsConnected());
  EXPECT_NE(log.find("[WS] read error: "), std::string::npos) << log;
}

}  // namespace

namespace {

TEST(Client, AClientIDThatIsNotUtf8FailsToEncodeAndNothingIsSent) {
  WsPeer peer("127.0.16.8");
  // The handshake doesn't check the id, so the connection succeeds. The byte FF occurs nowhere in
  // UTF-8 and is found only when a packet is encoded.
  Client client(std::string("bad\xff", 4), 1);
  std::thread accept([&] { peer.Accept(); });
  ASSERT_TRUE(client.Connect("127.0.16.8"));
  accept.join();
  auto reply = client.Send(2, 12000, "", 1s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            "marshal WsPacket: string field WsPacket.client_id is not valid UTF-8");
  auto notify = client.SendNotify(2, 12000, "");
  ASSERT_FALSE(notify);
  // Both ways of sending fail at the same step with the same text, before anything is written.
  EXPECT_EQ(notify.error().message(), reply.error().message());

  // Nothing reached the peer: its next read finds the connection closed.
  EXPECT_TRUE(client.Close());
  // Bytes arrive in order, so a packet sent earlier would be returned here first. An exception
  // means that only the close came.
  EXPECT_THROW(peer.ReadMessage(), std::exception);
}

}  // namespace

namespace {

// Every way an operation fails has a kind, so that a program can act on it
// without comparing texts; the texts themselves stay as they were.
TEST(Client, ErrorsCarryAKindAProgramCanActOn) {
  using kolvi::ErrorKind;
  // A case gives back the error it provoked, or nothing if the operation unexpectedly succeeded.
  struct Case {
    const char* name;
    std::function<std::optional<kolvi::Error>()> fail;
    ErrorKind kind;
    std::string text;  // the start of the message
  };
  const std::string refusedURL = "ws://127.0.10.20:9900/?client_id=t";
  // Generic because Connect and Send have different result types. The error is copied out, since
  // the client that produced it is often a temporary that is gone after the expression.
  auto errorOf = [](auto result) -> std::optional<kolvi::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  std::vector<Case> cases = {
      {"refused", [&] { return errorOf(Client("t", 1).Connect("127.0.10.20")); },
       ErrorKind::DialFailed, "ws dial " + refusedURL + ": Connection refused"},
      {"invalid address", [&] { return errorOf(Client("t", 1).Connect("a b")); },
       ErrorKind::InvalidAddress, "ws dial ws://a b:9900/?client_id=t: invalid address"},
      {"invalid URL", [&] { return errorOf(Client("t", 1).ConnectURL("http://x/")); },
       ErrorKind::InvalidAddress, "ws dial http://x/: invalid URL"},
      {"never connected", [&] { return errorOf(Client("t", 1).Send(2, 12000, "", 1s)); },
       ErrorKind::NotConnected, "ws write: not connected"},
      {"notify, never connected", [&] { return errorOf(Client("t", 1).SendNotify(2, 12000, "")); },
       ErrorKind::NotConnected, "ws write: not connected"},
      {"closed",
       [&] {
         // Closing comes first: the close signal stays raised, so a later Connect on the same
         // client fails as Closed and doesn't try the address.
         Client c("t", 1);
         (void)c.Close();
         return errorOf(c.Connect("127.0.10.20"));
       },
       ErrorKind::Closed, "ws dial " + refusedURL + ": connection closed"},
      {"client id not UTF-8", [&] { return errorOf(Client("\xff", 1).Send(2, 12000, "", 1s)); },
       ErrorKind::EncodeFailed, "marshal WsPacket: "},
  };
  for (const Case& c : cases) {
    // The client runs entirely inside this call, so each case starts from a fresh one.
    auto e = c.fail();
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->kind(), c.kind) << c.name << ": " << e->message();
    EXPECT_TRUE(e->message().starts_with(c.text)) << c.name << ": " << e->message();
  }
  auto refused = Client("t", 1).Connect("127.0.10.20");
  EXPECT_EQ(refused.error().code(), std::errc::connection_refused) << "the system's cause stays";

  // A connected client: a time-out, and a request after Close.
  Link link(21);
  // The peer reads the request and says nothing, so only the 50 ms time-out can end it.
  std::thread script([&] { link.peer.ReadPacket(); });
  auto late = link.client.Send(2, 12000, "", 50ms);
  script.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Timeout);
  // The same text as through the facade, so the command number comes from the client itself.
  EXPECT_EQ(late.error().message(), "timeout waiting for response to cmd 12000");
  ASSERT_TRUE(link.client.Close());
  auto after = link.client.Send(2, 12000, "", 1s);
  ASSERT_FALSE(after);
  // Closed, not NotConnected: the kind separates a client that was closed from one that never had
  // a connection.
  EXPECT_EQ(after.error().kind(), ErrorKind::Closed) << after.error().message();
}

TEST(Client, EndedTellsOnceWhyTheConnectionEnded) {
  Client never("t", 1);
  // A wait of zero only asks for the state. Without Close or a failure the future stays open, even
  // for a client that never connected.
  EXPECT_EQ(never.Ended().wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(never.Close());
  ASSERT_EQ(never.Ended().wait_for(0s), std::future_status::ready);
  // Ended can be called repeatedly, and each returned future gives the same stored error.
  EXPECT_EQ(never.Ended().get().message(), "connection closed");

  Link link(22);
  // Obtained before the drop, to show that a future handed out early is completed later.
  auto ended = link.client.Ended();
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  link.peer.Drop();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get().message().starts_with("connection closed: ")) << ended.get().message();
  EXPECT_EQ(ended.get().kind(), kolvi::ErrorKind::Closed);
  ASSERT_TRUE(link.client.Close());
  // The first cause stays. Closing after the peer's drop doesn't replace it with the plain
  // "connection closed".
  EXPECT_EQ(link.client.Ended().get().message(), ended.get().message()) << "told once";
}

// Requests of different command numbers may wait at the same time, from any
// thread; each gets its own reply.
TEST(Client, ConcurrentRequestsOfDifferentCommandsEachGetTheirOwnReply) {
  Link link(23);
  constexpr int kThreads = 4, kEach = 100;
  // One thread answers all 400 requests in the order they arrive and returns the payload, so a
  // reply can be traced to its request.
  std::thread echo([&] {
    for (int i = 0; i < kThreads * kEach; ++i) {
      WsPacket req = link.peer.ReadPacket();
      link.peer.SendPacket(MakePacket(req.cmd(), MsgResponse, req.data()));
    }
  });
  std::vector<std::thread> requesters;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value because the loop changes it while the threads run. Each thread uses one
    // command number, 12000 to 12003, so no two requests for the same command wait together.
    requesters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string data = std::to_string(t) + "/" + std::to_string(i);
        auto reply = link.client.Send(2, 12000 + t, data, 10s);
        // Checks the payload as well as the command: "2/57" must come back to thread 2 in its
        // round 57. The counter is atomic because four threads raise it.
        if (reply && (*reply)->cmd() == 12000u + t && (*reply)->data() == data) ++answered;
      }
    });
  }
  for (auto& r : requesters) r.join();
  echo.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
}

// Two requests for one command number at once are answered in order: the first
// reply goes to the earlier, the second to the later, and neither ends early.
TEST(Client, RequestsForTheSameCommandAreAnsweredInTheirOrder) {
  Link link(24);
  auto first = std::async(std::launch::async, [&] { return link.client.Send(2, 12000, "a", 60s); });
  // Reading "a" before the second request starts fixes which one is the earlier; two calls started
  // together could arrive in either order.
  EXPECT_EQ(link.peer.ReadPacket().data(), "a");
  auto second =
      std::async(std::launch::async, [&] { return link.client.Send(2, 12000, "b", 60s); });
  EXPECT_EQ(link.peer.ReadPacket().data(), "b");
  // Checked while both are waiting and nothing has been answered, so it shows that a second
  // request for 12000 doesn't push out the first.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout) << "the earlier ended early";
  // The two replies differ only in their payload, so the order of arrival alone decides which
  // request gets which.
  link.peer.SendPacket(MakePacket(12000, MsgResponse, "for a"));
  link.peer.SendPacket(MakePacket(12000, MsgResponse, "for b"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*a)->data(), "for a");
  EXPECT_EQ((*b)->data(), "for b");
}

// A request that timed out has left the queue: the reply that comes late goes to
// the oldest request still waiting for that command number, as the header says.
TEST(Client, ALateReplyGoesToTheOldestRequestStillWaiting) {
  Link link(25);
  // Returns after 100 ms without an answer. The peer hasn't read yet, so the packet stays on the
  // connection and is picked up below.
  auto early = link.client.Send(2, 12000, "a", 100ms);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), kolvi::ErrorKind::Timeout);
  EXPECT_EQ(link.peer.ReadPacket().data(), "a");
  auto later = std::async(std::launch::async, [&] { return link.client.Send(2, 12000, "b", 10s); });
  EXPECT_EQ(link.peer.ReadPacket().data(), "b");
  // The peer answers once, for a request that is gone. Only "b" is waiting for 12000 now.
  link.peer.SendPacket(MakePacket(12000, MsgResponse, "late, for a"));
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  auto b = later.get();
  ASSERT_TRUE(b) << b.error().message();
  // A reply is matched by its command number, so after a time-out the next request for that
  // command can receive the older answer. Callers that repeat a command must allow for this.
  EXPECT_EQ((*b)->data(), "late, for a");
}

// Every way of sending, after Close, says the link is closed: not the io thread's
// own reason for the reads it ended ("Operation canceled").
TEST(Client, ASendAfterCloseSaysTheLinkIsClosed) {
  using kolvi::ErrorKind;
  struct Case {
    const char* name;
    std::function<std::optional<kolvi::Error>(Client&)> send;
  };
  auto errorOf = [](auto result) -> std::optional<kolvi::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"Send", [&](Client& c) { return errorOf(c.Send(2, 12000, "", 1s)); }},
      {"SendAsync", [&](Client& c) { return errorOf(c.SendAsync(2, 12000, "", 1s, [](auto) {})); }},
      {"SendNotify", [&](Client& c) { return errorOf(c.SendNotify(2, 12000, "")); }},
  };
  // Several connections: the reads' end and Close's own step race on the io thread.
  for (int round = 0; round < 10; ++round) {
    Link link(26 + round);
    ASSERT_TRUE(link.client.Close());
    for (const Case& c : cases) {
      auto e = c.send(link.client);
      ASSERT_TRUE(e.has_value()) << c.name << " succeeded after Close";
      EXPECT_EQ(e->kind(), ErrorKind::Closed) << c.name << ": " << e->message();
      EXPECT_EQ(e->message(), "ws write: connection closed") << c.name;
    }
  }
}

}  // namespace
