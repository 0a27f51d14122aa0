// The device link against the simulator's hostile scenarios, each simulator on a
// loopback address of its own.

#include <gtest/gtest.h>

#include <thread>

#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using kolvi::transport::MsgNotification;
using kolvi::transport::MsgResponse;
using testing_support::Simulator;

// Drives a Client through camera-open requests while its peer surrounds, floods or cuts off the
// answers, and compares what comes back with exact Seen values, errors and log lines. One
// parameterized suite takes the scenarios where both requests are answered, another those where
// the connection ends at the first request, and a single test leaves a subscriber's queue
// undrained. Each case starts its Simulator before connecting, and both use the same number here;
// the numbers in use, 1 to 4 and 10 to 12, differ, so simulators do not collide.
std::string Address(int n) { return "127.0.13." + std::to_string(100 + n); }

constexpr uint32_t kOpenCamera = 12000;
constexpr uint32_t kStreamType = 15234;
constexpr uint32_t kModuleWide = 2;

std::string OpenCamera(int encodeType) {
  ReqOpenCamera request;
  request.set_rtsp_encode_type(encodeType);
  return kolvi::proto::Encode(request).value();
}

// What a subscriber is offered, in short.
struct Seen {
  uint32_t cmd, type;
  size_t dataSize;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{cmd " << s.cmd << ", type " << s.type << ", " << s.dataSize << " bytes}";
}

// Keeps only the size of the data, so a test that cares about the content has to decode the packet
// itself.
Seen Summary(const kolvi::transport::Packet& p) { return {p->cmd(), p->type(), p->data().size()}; }

const Seen kAnswer{kOpenCamera, MsgResponse, 0};
// One size fits both requests, because stream types 1 and 2 each encode to a single varint byte.
const Seen kStreamTypeNote{kStreamType, MsgNotification, 4};

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Scenarios in which every request is answered, whatever comes around the answer.
struct Answered {
  const char* scenario;
  std::vector<Seen> perRequest;  // what a subscriber is offered after each request
  size_t junkPerRequest;         // messages that are no packet, after each request
};

// GoogleTest finds this by argument-dependent lookup and shows the scenario's name instead of the
// struct's raw bytes.
void PrintTo(const Answered& c, std::ostream* out) { *out << c.scenario; }

class AnsweredDespite : public testing::TestWithParam<std::pair<int, Answered>> {};

TEST_P(AnsweredDespite, EveryRequestGetsItsAnswerAndTheReaderGoesOn) {
  const auto& [n, c] = GetParam();
  Simulator sim(Address(n), c.scenario);
  Client client("lib", 1);
  client.SetDebug(true);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client.Connect(Address(n)));
  // Subscribing comes before the first Send because the queue is offered the answers too, and the
  // expected lists include them.
  auto queue = client.SubscribeNotifications();
  for (int encodeType : {1, 2}) {
    auto reply = client.Send(kModuleWide, kOpenCamera, OpenCamera(encodeType), 10s);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(Summary(*reply), kAnswer);
    // Packets must come in exactly the listed order; a stray one shifts the sequence and fails the
    // comparison.
    for (const Seen& want : c.perRequest) {
      auto got = queue->PopFor(10s);
      ASSERT_TRUE(got.has_value()) << "waiting for " << want;
      EXPECT_EQ(Summary(*got), want);
      // The summary is the same for both requests, so the payload is decoded to prove that this
      // notification belongs to the current one.
      if (want == kStreamTypeNote) {
        StreamType stream;
        ASSERT_TRUE(kolvi::proto::Decode((*got)->data(), stream));
        EXPECT_EQ(stream.stream_type(), encodeType);
      }
    }
  }
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.Close());
  std::string log = testing::internal::GetCapturedStderr();
  // Two requests with 4 junk messages each give 8 lines for "garbage"; the other scenarios must
  // log none.
  EXPECT_EQ(Count(log, "[WS] unmarshal error: "), 2 * c.junkPerRequest) << log;
  EXPECT_EQ(queue->dropped(), 0u);
}

// In "big-message" these 16777216 bytes are expected ahead of the answer, so the reader must take
// them in before Send can return.
const Seen kBig{15203, MsgNotification, size_t{16} * 1024 * 1024};

INSTANTIATE_TEST_SUITE_P(
    Scenarios, AnsweredDespite,
    testing::Values(std::pair{1, Answered{"ping-storm", {kAnswer, kStreamTypeNote}, 0}},
                    std::pair{2, Answered{"fragmented", {kAnswer, kStreamTypeNote}, 0}},
                    std::pair{3, Answered{"big-message", {kBig, kAnswer, kStreamTypeNote}, 0}},
                    std::pair{4, Answered{"garbage", {kAnswer, kStreamTypeNote}, 4}}),
    [](const auto& info) {
      std::string name = info.param.second.scenario;
      // GoogleTest does not accept dashes in parameter names, so "ping-storm" becomes "pingstorm".
      std::erase(name, '-');
      return name;
    });

TEST(LinkFaults, AFloodIntoAQueueNobodyDrainsIsDroppedThereAndBlocksNothing) {
  Simulator sim(Address(10), "flood");
  Client client("lib", 1);
  ASSERT_TRUE(client.Connect(Address(10)));
  auto idle = client.SubscribeNotifications();
  ASSERT_TRUE(client.Send(kModuleWide, kOpenCamera, OpenCamera(1), 10s));
  // The 10000 notifications follow the first answer and its stream type; the
  // reader reaches the second answer only after offering every one of them.
  auto second = client.Send(kModuleWide, kOpenCamera, OpenCamera(2), 10s);
  ASSERT_TRUE(second) << second.error().message();

  // Offered: answer, stream type, 10000 notifications, answer, stream type.
  constexpr uint64_t kOffered = 2 + 10000 + 2;
  // The last stream type follows the second answer, so Send may return before it is offered; the
  // drop count is therefore polled until it reaches 10004 - 64 = 9940.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (idle->dropped() < kOffered - 64 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(idle->dropped(), kOffered - 64);
  ASSERT_EQ(idle->size(), 64u);
  std::vector<Seen> kept;
  while (auto p = idle->TryPop()) kept.push_back(Summary(*p));
  std::vector<Seen> want = {kAnswer, kStreamTypeNote};
  // The queue keeps the oldest packets and refuses newcomers: the first answer, its stream type,
  // then 62 flood notifications without data.
  want.resize(64, Seen{kStreamType, MsgNotification, 0});
  EXPECT_EQ(kept, want);
  EXPECT_TRUE(client.IsConnected());
}

// Scenarios that end the connection right after the first request.
struct Ending {
  const char* scenario;
  std::string readError;   // the reader's last debug line
  std::string laterWrite;  // why a later request cannot be written
};

void PrintTo(const Ending& c, std::ostream* out) { *out << c.scenario; }

class EndedBy : public testing::TestWithParam<std::pair<int, Ending>> {};

TEST_P(EndedBy, TheConnectionEndsAndRequestsFailAtOnceWithItsCause) {
  const auto& [n, c] = GetParam();
  Simulator sim(Address(n), c.scenario);
  Client client("lib", 1);
  client.SetDebug(true);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client.Connect(Address(n)));
  // The waiting request ends with the connection, not at its time-out.
  auto start = std::chrono::steady_clock::now();
  auto first = client.Send(kModuleWide, kOpenCamera, OpenCamera(1), 60s);
  ASSERT_FALSE(first);
  // Half the request's own 60 s, so a request that merely timed out cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(first.error().message(), "connection closed: " + c.readError);
  EXPECT_EQ(first.error().kind(), kolvi::ErrorKind::Closed);
  // Asked without polling: the link must already count as down when the waiting request fails.
  EXPECT_FALSE(client.IsConnected());
  ASSERT_EQ(client.Ended().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(client.Ended().get().message(), first.error().message());

  start = std::chrono::steady_clock::now();
  auto later = client.Send(kModuleWide, kOpenCamera, OpenCamera(2), 10s);
  ASSERT_FALSE(later);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the write failure is immediate";
  // The prefix shows that this request failed while being written, whereas the first one failed
  // while waiting for its answer.
  EXPECT_EQ(later.error().message(), "ws write: " + c.laterWrite);
  EXPECT_TRUE(client.Close());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "[WS] read error: "), 1u) << log;
  // The trailing newline pins the whole message, so a longer error that only starts with this text
  // does not match.
  EXPECT_NE(log.find("[WS] read error: " + c.readError + "\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, EndedBy,
    testing::Values(
        std::pair{11, Ending{"close-frame",
                             "The WebSocket stream was gracefully closed at both endpoints",
                             "The WebSocket stream was gracefully closed at both endpoints"}},
        std::pair{12, Ending{"drop", "Connection reset by peer", "Connection reset by peer"}}),
    [](const auto& info) {
      std::string name = info.param.second.scenario;
      std::erase(name, '-');
      return name;
    });

}  // namespace
