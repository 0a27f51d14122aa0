// Connecting by a full ws URL: any port, the target as given, and refusals of what
// cannot be a URL before anything is sent.

#include <gtest/gtest.h>

#include <thread>

#include "kolvi/transport/client.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using kolvi::transport::MsgResponse;
using testing_support::MakePacket;
using testing_support::WsPeer;

// Each case gets its own peer, address and port, so one case's socket can't disturb the next.
// After the handshake is compared, one request and its reply go over the same link.
TEST(ConnectURL, SendsTheTargetAndAuthorityAsGivenOnAnyPort) {
  struct Case {
    std::string address;
    unsigned short port;
    std::string url;
    std::string target;
    std::string host;
  };
  const Case cases[] = {
      {"127.0.16.1", 9911, "ws://127.0.16.1:9911/?client_id=perf", "/?client_id=perf",
       "127.0.16.1:9911"},
      {"127.0.16.2", 9912, "ws://127.0.16.2:9912", "/", "127.0.16.2:9912"},
      {"127.0.16.3", 9913, "WS://127.0.16.3:9913?a=1&b=%20", "/?a=1&b=%20", "127.0.16.3:9913"},
      {"127.0.16.4", 9914, "ws://127.0.16.4:9914/deep/path", "/deep/path", "127.0.16.4:9914"},
  };
  for (const Case& c : cases) {
    WsPeer peer(c.address, c.port);
    Client client("perf", 1);
    // Accept needs its own thread, because ConnectURL returns only after the peer has answered the
    // handshake.
    std::thread accept([&] { peer.Accept(); });
    auto connected = client.ConnectURL(c.url);
    // Joined before the handshake is read, so this thread doesn't race with Accept filling it in.
    accept.join();
    ASSERT_TRUE(connected) << c.url << ": " << connected.error().message();
    EXPECT_EQ(peer.handshake().target(), c.target) << c.url;
    EXPECT_EQ(peer.handshake()[kolvi::http::field::host], c.host) << c.url;

    // The link works both ways.
    std::thread script([&] {
      WsPacket request = peer.ReadPacket();
      EXPECT_EQ(request.client_id(), "perf");
      // The reply repeats the request's command, 12000, so that it can be matched to the waiting
      // Send.
      peer.SendPacket(MakePacket(request.cmd(), MsgResponse, "ok"));
    });
    auto reply = client.Send(2, 12000, "", 5s);
    script.join();
    ASSERT_TRUE(reply) << c.url << ": " << reply.error().message();
    EXPECT_EQ((*reply)->data(), "ok");
  }
}

TEST(ConnectURL, RefusesWhatCannotBeAURLBeforeAnythingIsSent) {
  // Listens but does not accept, so a dial to this address would stay behind as a pending
  // connection for the last check to find.
  WsPeer peer("127.0.16.5", 9915);
  struct Case {
    std::string url;
    std::string cause;  // start of the text after "ws dial URL: "
  };
  // The port cases are empty, 0, one past the 16-bit limit (65536), trailing letters and a second
  // colon. "10.1" and "host_name" pass as URLs and fail later, as addresses, hence the different
  // cause.
  const Case cases[] = {
      {"http://127.0.16.5:9915/", "invalid URL: want ws://"},
      {"wss://127.0.16.5:9915/", "invalid URL: want ws://"},
      {"127.0.16.5:9915", "invalid URL: want ws://"},
      {"ws://", "invalid address"},
      {"ws://:9915/", "invalid address"},
      {"ws://127.0.16.5:/", "invalid URL: bad port"},
      {"ws://127.0.16.5:0/", "invalid URL: bad port"},
      {"ws://127.0.16.5:65536/", "invalid URL: bad port"},
      {"ws://127.0.16.5:99x/", "invalid URL: bad port"},
      {"ws://127.0.16.5:9915:1/", "invalid URL: bad port"},
      {"ws://u@127.0.16.5:9915/", "invalid URL: user information"},
      {"ws://127.0.16.5:9915/a b", "invalid URL: blank or control character"},
      {"ws://127.0.16.5:9915/\n", "invalid URL: blank or control character"},
      {"ws://127.0.16.5:9915/#top", "invalid URL: a fragment"},
      {"ws://[::1/", "invalid URL: unclosed IPv6 bracket"},
      {"ws://[::1]x/", "invalid URL: junk after the IPv6 address"},
      {"ws://10.1:9915/", "invalid address"},
      {"ws://host_name:9915/", "invalid address"},
  };
  for (const Case& c : cases) {
    Client client("perf", 1);
    auto r = client.ConnectURL(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message().starts_with("ws dial " + c.url + ": " + c.cause))
        << r.error().message();
    EXPECT_FALSE(client.IsConnected());
  }
  // Looked at once after the loop: a single connection made by one of the cases would be enough to
  // fail it.
  EXPECT_FALSE(peer.HasPendingConnection());
}

TEST(ConnectURL, FailuresWrapTheirCauseAndASecondConnectIsRefused) {
  Client refused("perf", 1);
  // The test opens no listener on this address, so the system refuses the connection.
  auto r = refused.ConnectURL("ws://127.0.16.6:9916/?client_id=perf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ws dial ws://127.0.16.6:9916/?client_id=perf: Connection refused");
  // The code must survive the wrapping, so callers can compare it with std::errc instead of
  // parsing the text.
  EXPECT_EQ(r.error().code(), std::errc::connection_refused);

  WsPeer peer("127.0.16.7", 9917);
  Client client("perf", 1);
  std::thread accept([&] { peer.Accept(); });
  ASSERT_TRUE(client.ConnectURL("ws://127.0.16.7:9917/"));
  accept.join();
  // The first link is still open here. The refusal names the URL of the second attempt and leaves
  // the peer without another connection to accept.
  auto again = client.ConnectURL("ws://127.0.16.7:9917/");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "ws dial ws://127.0.16.7:9917/: already connected");
  // Connect takes a bare host; the error shows the URL built from it, with port 9900 and the
  // client's own name as client_id.
  auto viaConnect = client.Connect("127.0.16.7");
  ASSERT_FALSE(viaConnect);
  EXPECT_EQ(viaConnect.error().message(),
            "ws dial ws://127.0.16.7:9900/?client_id=perf: already connected");
}

}  // namespace
