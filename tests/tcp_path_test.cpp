// The dead-link time's second chance: given only when the network lost our
// pings during the silence and has since let a resend through.

#include "kolvi/transport/tcp_path.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kolvi::transport {
namespace {

TEST(TcpPath, NetworkCameBackOnlyWhenPingsWereResentAndTheLastResendAcknowledged) {
  const TcpPath unknown{};
  struct Case {
    std::string what;
    TcpPath atFirstPing, now;
    bool cameBack;
  };
  // Each reading gives known, retransmits and backoff. From 3 to 7 retransmits with backoff 0 the
  // network is back; the same growth with backoff 2 is not enough, nor is a count that stays at 3,
  // so it is the growth since the first ping that matters and not the total.
  const Case cases[] = {
      {"resent, the last resend acknowledged: the network was away and is back",
       {true, 3, 0},
       {true, 7, 0},
       true},
      {"resent, still backing off: the network is still away", {true, 3, 0}, {true, 7, 2}, false},
      {"nothing resent: the peer's TCP acknowledges, its service is silent",
       {true, 3, 0},
       {true, 3, 0},
       false},
      {"no first ping read", unknown, {true, 7, 0}, false},
      {"the socket no longer answers", {true, 3, 0}, unknown, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkCameBack(c.atFirstPing, c.now), c.cameBack) << c.what;
  }
}

TEST(TcpPath, ReadsAConnectedSocketAndNothingElse) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Port 0 let the kernel choose a free port; this reads the chosen one back for the connect.
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Succeeds without an accept, as the kernel completes the handshake for a listening socket.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  TcpPath path = ReadTcpPath(client);
  EXPECT_TRUE(path.known);
  EXPECT_EQ(path.backoff, 0u);
  EXPECT_EQ(path.retransmits, 0u);

  // A pipe is an open descriptor but no socket, and -1 is no descriptor at all: both must come
  // back as not known.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_FALSE(ReadTcpPath(pipeEnds[0]).known);
  EXPECT_FALSE(ReadTcpPath(-1).known);
  for (int fd : {client, listener, pipeEnds[0], pipeEnds[1]}) ::close(fd);
}

}  // namespace
}  // namespace kolvi::transport
