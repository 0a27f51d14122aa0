// Close from another thread while a connect is on its way, round after round:
// with an address, with a name to look up, and through the reconnecting client
// while it dials again. Close lands at a different step each round (0 to 2 ms
// after the connect starts); every call must return, and the link must end up
// closed. (Where a connect takes longer than 2 ms, as under a sanitizer, the
// pauses stretch to its length.) Each case listens on an address of its own in 127.0.71.0/24 (the
// name case on 127.0.0.1, which "localhost" names, at a port of its own).
//
// A call that does not return within its bound fails the case with the round it
// hung in; the objects it uses are shared with its thread, so a stuck call keeps
// them alive rather than touching freed memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "kolvi/transport/client.h"
#include "kolvi/transport/reconnecting_client.h"
#include "support/calls.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::ErrorKind;
using kolvi::transport::Client;
using kolvi::transport::LinkEvent;
using kolvi::transport::LinkState;
using kolvi::transport::ReconnectingClient;
using kolvi::transport::ReconnectOptions;
using testing_support::Start;
using testing_support::Within;
using testing_support::WsAcceptLoop;

// Far more than a connect on loopback takes, even under a sanitizer.
constexpr auto kBound = 10s;

// The pause before Close: 0 to `span`, so that over the rounds it meets the
// connect at each of its steps.
std::chrono::microseconds Pause(std::mt19937& random, std::chrono::microseconds span) {
  return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count())(random));
}

// 2 ms, or a little more than the longest of a few connects to `url` where they
// take longer, so that the pauses reach past the connect's end.
std::chrono::microseconds PauseSpan(const std::string& url) {
  std::chrono::microseconds longest{0};
  for (int i = 0; i < 5; ++i) {
    Client client("test", 1);
    auto start = std::chrono::steady_clock::now();
    auto connected = client.ConnectURL(url);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(connected) << connected.error().message();
    longest = std::max(longest, took);
    (void)client.Close();
  }
  return std::max(std::chrono::microseconds(2000), longest * 3 / 2);
}

struct Race {
  const char* name;
  const char* listen;  // the peer's address
  unsigned short port;
  const char* url;
  int rounds;
};

void PrintTo(const Race& r, std::ostream* out) { *out << r.name; }

class LinkCloseRace : public testing::TestWithParam<Race> {};

TEST_P(LinkCloseRace, ConnectCloseAndTheDestructorAllReturn) {
  const Race& race = GetParam();
  WsAcceptLoop peer(race.listen, race.port, WsAcceptLoop::Then::Keep);
  std::mt19937 random{std::random_device{}()};
  const auto span = PauseSpan(race.url);
  int opened = 0;
  for (int round = 1; round <= race.rounds; ++round) {
    auto client = std::make_shared<Client>("test", 1);
    auto pause = Pause(random, span);
    auto connecting =
        Start([client, url = std::string(race.url)] { return client->ConnectURL(url); });
    std::this_thread::sleep_for(pause);
    auto closing = Start([client] { return client->Close(); });
    ASSERT_TRUE(Within(connecting, kBound))
        << "round " << round << ": Connect still running " << kBound.count() << " s after a Close "
        << pause.count() << " µs after it began";
    ASSERT_TRUE(Within(closing, kBound)) << "round " << round << ": Close did not return";
    auto connected = connecting.get();
    if (connected) {
      ++opened;  // Close came after the connect: it closed the connection
    } else {
      EXPECT_EQ(connected.error().kind(), ErrorKind::Closed)
          << "round " << round << ": " << connected.error().message();
    }
    EXPECT_FALSE(client->IsConnected()) << "round " << round;
    auto destroyed = Start([client = std::move(client)] {});
    ASSERT_TRUE(Within(destroyed, kBound))
        << "round " << round << ": the destructor did not return";
  }
  // Both ends of the race were met: some connects opened before Close came.
  EXPECT_GT(opened, 0) << "Close came first in every round (pauses up to " << span.count()
                       << " µs)";
}

INSTANTIATE_TEST_SUITE_P(Urls, LinkCloseRace,
                         testing::Values(Race{"ByAddress", "127.0.71.1", 9900,
                                              "ws://127.0.71.1:9900/?client_id=test", 300},
                                         Race{"ByName", "127.0.0.1", 29971,
                                              "ws://localhost:29971/?client_id=test", 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// Close while the client dials again: a peer that drops each connection at once
// keeps it reconnecting, with no wait between the tries to speak of.
TEST(ReconnectingClientCloseRace, CloseDuringAReconnectReturnsAndEndsClosed) {
  const std::string url = "ws://127.0.71.2:9900/?client_id=test";
  WsAcceptLoop peer("127.0.71.2", 9900, WsAcceptLoop::Then::Drop);
  ReconnectOptions options;
  options.initialBackoff = 1ms;
  options.maxBackoff = 1ms;
  options.jitter = 0;
  std::mt19937 random{std::random_device{}()};
  // Far enough to reach past the next dial's end.
  const auto span = PauseSpan(url) + options.initialBackoff;
  for (int round = 1; round <= 400; ++round) {
    auto drops = std::make_shared<std::atomic<int>>(0);
    auto last = std::make_shared<std::atomic<LinkState>>(LinkState::Connecting);
    auto client =
        std::make_shared<ReconnectingClient>("test", 1, "ws://127.0.71.2:9900/?client_id=test",
                                             options, [drops, last](const LinkEvent& e) {
                                               if (e.state == LinkState::Reconnecting) ++*drops;
                                               *last = e.state;
                                             });
    client->Start();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (*drops == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_GT(*drops, 0) << "round " << round << ": the client never reconnected";
    auto pause = Pause(random, span);
    std::this_thread::sleep_for(pause);
    auto closing = Start([client] { client->Close(); });
    ASSERT_TRUE(Within(closing, kBound)) << "round " << round << ": Close did not return ("
                                         << pause.count() << " µs into the reconnecting)";
    EXPECT_EQ(client->State(), LinkState::Closed) << "round " << round;
    EXPECT_EQ(last->load(), LinkState::Closed) << "round " << round << ": the last event";
    auto destroyed = Start([client = std::move(client)] {});
    ASSERT_TRUE(Within(destroyed, kBound))
        << "round " << round << ": the destructor did not return";
  }
}

}  // namespace
