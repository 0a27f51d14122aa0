// telescope-sim --faults: its command line, its schedule, each kind of fault as
// a client of the library sees it, and the numbered notifications across the
// connections of one client. Each simulator runs on a loopback address of its own
// with short intervals, and every test reads the simulator's log to know when a
// fault starts and ends instead of guessing it from the clock.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fault_plan.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using kolvi::ErrorKind;
using kolvi::transport::Client;
using kolvi::transport::ClientOptions;
using kolvi::transport::MsgNotification;
using kolvi::transport::MsgResponse;
using kolvi::transport::SubscriberQueue;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Simulator;
using testing_support::SimulatorPath;

std::string Address(int n) { return "127.0.30." + std::to_string(10 + n); }

constexpr uint32_t kNumbered = 19900;
constexpr uint32_t kOpenCamera = 12000;
constexpr uint32_t kModuleWide = 2;

// A simulator in fault mode on address n with seed 1 and these options.
std::vector<std::string> FaultArgs(int n, std::vector<std::string> options) {
  std::vector<std::string> args{"--addr", Address(n), "--faults", "1"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// Waits until the simulator's log holds `text`.
bool WaitForLog(Simulator& sim, const std::string& text, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (sim.Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The lines of the log that contain `marker`, from the marker on.
std::vector<std::string> LinesFrom(const std::string& log, const std::string& marker) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = log.find(marker, at)) != std::string::npos) {
    size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end;
  }
  return lines;
}

// A queue of the numbered notifications only, deep enough for a test's worth.
SubscriberQueue Numbered(Client& client) {
  kolvi::transport::SubscribeOptions options;
  options.cmds = {{kNumbered, kNumbered}};
  options.capacity = 8192;
  return client.Subscribe(std::move(options));
}

// The number a numbered notification carries.
int64_t NumberOf(const kolvi::transport::Packet& p) {
  EXPECT_EQ(p->cmd(), kNumbered);
  EXPECT_EQ(p->type(), MsgNotification);
  ComResWithInt value;
  EXPECT_TRUE(kolvi::proto::Decode(p->data(), value));
  return value.value();
}

// True when a TCP connection to the port is refused.
bool Refused(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

// A TCP connection to the MJPEG service that has asked for the stream and seen
// its first bytes; -1 on failure.
int OpenStream(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8092);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string get = "GET /secondstream HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  char buf[4096];
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::write(fd, get.data(), get.size()) != static_cast<ssize_t>(get.size()) ||
      ::read(fd, buf, sizeof buf) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer ends the connection within a few seconds; what comes before
// is read and let go.
bool EndsSoon(int fd) {
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
  return false;
}

std::string OpenCamera() {
  ReqOpenCamera request;
  request.set_rtsp_encode_type(1);
  return kolvi::proto::Encode(request).value();
}

TEST(FaultCommandLine, HelpDocumentsEveryFaultOption) {
  RunResult r = RunCommand({SimulatorPath(), "--help"});
  EXPECT_EQ(r.exitStatus, 0);
  for (const char* option :
       {"--faults SEED", "--fault-every S", "--fault-kinds LIST", "--fault-count N",
        "--fault-span S", "--answer-delay S", "--burst-size N", "--notify-every MS"}) {
    EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
  for (sim::FaultKind kind : sim::kFaultKinds) {
    EXPECT_NE(r.out.find("\n    " + std::string(sim::KindName(kind)) + " "), std::string::npos)
        << sim::KindName(kind);
  }
}

TEST(FaultCommandLine, BadOptionsExitWithStatus2BeforeListening) {
  struct Case {
    std::vector<std::string> args;
    std::string errStart;
  };
  const std::string a = Address(0);
  const Case cases[] = {
      {{"--addr", a, "--faults"}, "telescope-sim: --faults needs a value\n"},
      {{"--addr", a, "--faults", "x"}, "telescope-sim: bad value for --faults: x "},
      {{"--addr", a, "--faults", "-1"}, "telescope-sim: bad value for --faults: -1 "},
      {{"--addr", a, "--faults", "18446744073709551616"},
       "telescope-sim: bad value for --faults: 18446744073709551616 "},
      {{"--addr", a, "--faults", "1", "--fault-every", "0"},
       "telescope-sim: bad value for --fault-every: 0 "},
      {{"--addr", a, "--faults", "1", "--fault-every", "2s"},
       "telescope-sim: bad value for --fault-every: 2s "},
      {{"--addr", a, "--faults", "1", "--fault-kinds", "reset,bogus"},
       "telescope-sim: bad value for --fault-kinds: reset,bogus "},
      {{"--addr", a, "--faults", "1", "--fault-kinds", "reset,"},
       "telescope-sim: bad value for --fault-kinds: reset, "},
      {{"--addr", a, "--faults", "1", "--fault-kinds", ""},
       "telescope-sim: bad value for --fault-kinds:  "},
      {{"--addr", a, "--faults", "1", "--fault-count", "0"},
       "telescope-sim: bad value for --fault-count: 0 "},
      {{"--addr", a, "--faults", "1", "--fault-span", "3601"},
       "telescope-sim: bad value for --fault-span: 3601 "},
      {{"--addr", a, "--faults", "1", "--answer-delay", "-2"},
       "telescope-sim: bad value for --answer-delay: -2 "},
      {{"--addr", a, "--faults", "1", "--burst-size", "0"},
       "telescope-sim: bad value for --burst-size: 0 "},
      {{"--addr", a, "--faults", "1", "--notify-every", "60001"},
       "telescope-sim: bad value for --notify-every: 60001 "},
      {{"--addr", a, "--faults", "1", "--scenario", "mute"},
       "telescope-sim: --scenario does not go with --faults "},
      {{"--addr", a, "--faults", "1", "--addr", "telescope.local"},
       "telescope-sim: telescope.local is not an IP address\n"},
      {{"--addr", a, "--fault-every", "5"}, "telescope-sim: --fault-every goes with --faults\n"},
      {{"--addr", a, "--notify-every", "5"}, "telescope-sim: --notify-every goes with --faults\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{SimulatorPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunCommand(argv, 10s);
    EXPECT_EQ(r.exitStatus, 2) << c.errStart;
    EXPECT_EQ(r.out, "") << c.errStart;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
  }
}

TEST(FaultPlan, FaultsFollowOneAnotherWithinTheDrawnRanges) {
  sim::PlanOptions options{.seed = 99,
                           .kinds = {std::begin(sim::kFaultKinds), std::end(sim::kFaultKinds)},
                           .every = 2000ms,
                           .longestSpan = 800ms,
                           .count = 500};
  auto plan = sim::MakePlan(options);
  ASSERT_EQ(plan.size(), 500u);
  std::chrono::milliseconds end{0};
  std::vector<int> seen(std::size(sim::kFaultKinds), 0);
  for (const sim::PlannedFault& f : plan) {
    EXPECT_GE(f.at - end, 1000ms) << f.number;
    EXPECT_LE(f.at - end, 3000ms) << f.number;
    if (sim::HasSpan(f.kind)) {
      EXPECT_GE(f.span, 400ms) << f.number;
      EXPECT_LE(f.span, 800ms) << f.number;
    } else {
      EXPECT_EQ(f.span, 0ms) << f.number;
    }
    end = f.at + f.span;
    ++seen[static_cast<size_t>(f.kind)];
  }
  for (int n : seen) EXPECT_GT(n, 50);
}

// The printed schedule of a run, without the log's time stamps.
std::vector<std::string> PrintedPlan(const std::vector<std::string>& args) {
  Simulator sim(args);
  return LinesFrom(sim.Stop(), "fault plan: #");
}

TEST(FaultPlan, TheSameSeedPrintsTheSameSchedule) {
  const std::string a = Address(1);
  auto run = [&](const char* seed, const char* kinds) {
    return PrintedPlan({"--addr", a, "--faults", seed, "--fault-count", "12", "--fault-kinds",
                        kinds, "--fault-every", "5"});
  };
  auto first = run("7", "reset,burst,delay");
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[0].rfind("fault plan: #1 at ", 0), 0u) << first[0];
  const std::regex line(R"(fault plan: #\d+ at \d+\.\d{3} s (reset|burst|delay for \d+\.\d{3} s))");
  for (const std::string& l : first) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // The same seed and kinds, named in another order, make the same schedule.
  EXPECT_EQ(run("7", "delay,burst,reset"), first);
  EXPECT_NE(run("8", "reset,burst,delay"), first);
}

TEST(FaultKinds, AResetEndsTheClientsConnectionWithAnError) {
  Simulator sim(
      FaultArgs(2, {"--fault-kinds", "reset", "--fault-every", "2", "--fault-count", "1"}));
  Client client("lib", 1);
  ASSERT_TRUE(client.Connect(Address(2)));
  ASSERT_EQ(client.Ended().wait_for(5s), std::future_status::ready);
  kolvi::Error ended = client.Ended().get();
  EXPECT_EQ(ended.message(), "connection closed: Connection reset by peer");
  EXPECT_EQ(ended.kind(), ErrorKind::Closed);
  ASSERT_TRUE(WaitForLog(sim, "fault: #1 reset ended at "));
  EXPECT_NE(sim.Log().find("fault: #1 reset at "), std::string::npos) << sim.Log();
  EXPECT_NE(sim.Log().find(" s: 1 connections reset\n"), std::string::npos) << sim.Log();
}

TEST(FaultKinds, HalfOpenHoldsEveryConnectionWithoutClosingIt) {
  Simulator sim(FaultArgs(3, {"--fault-kinds", "half-open", "--fault-every", "1", "--fault-span",
                              "3", "--fault-count", "1", "--notify-every", "20"}));
  std::promise<std::expected<kolvi::transport::Packet, kolvi::Error>> reply;  // outlives the client
  Client quiet("quiet", 1);
  auto numbers = Numbered(quiet);
  ClientOptions live;
  live.pingInterval = 200ms;
  live.deadLinkTimeout = 1000ms;
  Client pinging("pinging", 1, live);
  ASSERT_TRUE(quiet.Connect(Address(3)));
  ASSERT_TRUE(pinging.Connect(Address(3)));
  ASSERT_TRUE(WaitForLog(sim, "fault: #1 half-open at ")) << sim.Log();
  EXPECT_NE(sim.Log().find(" s: 2 connections held\n"), std::string::npos) << sim.Log();

  std::this_thread::sleep_for(100ms);
  std::optional<int64_t> before;
  while (auto p = numbers->TryPop()) before = NumberOf(*p);
  ASSERT_TRUE(before.has_value()) << "numbered notifications came before the span";

  // A new connection is accepted by the kernel but its handshake is never
  // answered.
  ClientOptions impatient;
  impatient.handshakeTimeout = 500ms;
  Client newcomer("newcomer", 1, impatient);
  auto dialled = newcomer.Connect(Address(3));
  ASSERT_FALSE(dialled);
  EXPECT_NE(dialled.error().message().find("timeout"), std::string::npos)
      << dialled.error().message();

  // A request is not even read, so not answered, till the span ends.
  ASSERT_TRUE(quiet.SendAsync(kModuleWide, kOpenCamera, OpenCamera(), 10s,
                              [&](auto r) { reply.set_value(std::move(r)); }));
  // Nothing arrives, and the connection stays open.
  EXPECT_FALSE(numbers->PopFor(300ms).has_value());
  EXPECT_TRUE(quiet.IsConnected());
  EXPECT_EQ(sim.Log().find("sim: recv cmd=12000"), std::string::npos) << sim.Log();
  // Pings go unanswered, so a client that watches its link gives up on it.
  ASSERT_EQ(pinging.Ended().wait_for(3s), std::future_status::ready);
  EXPECT_EQ(pinging.Ended().get().kind(), ErrorKind::Timeout) << pinging.Ended().get().message();

  // After the span the stream goes on from the next number: none was used up in
  // it.
  ASSERT_TRUE(WaitForLog(sim, "fault: #1 half-open ended at ")) << sim.Log();
  auto after = numbers->PopFor(2s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(NumberOf(*after), *before + 1);
  auto answered = reply.get_future();
  ASSERT_EQ(answered.wait_for(2s), std::future_status::ready);
  auto answer = answered.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)->type(), MsgResponse);
  EXPECT_TRUE(quiet.IsConnected());
}

TEST(FaultKinds, ARebootRefusesConnectionsForItsSpanThenListensAgain) {
  Simulator sim(FaultArgs(4, {"--fault-kinds", "reboot", "--fault-every", "1", "--fault-span", "2",
                              "--fault-count", "1", "--notify-every", "20"}));
  Client client("lib", 1);
  auto numbers = Numbered(client);
  ASSERT_TRUE(client.Connect(Address(4)));
  int stream = OpenStream(Address(4));
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(WaitForLog(sim, "fault: #1 reboot at ")) << sim.Log();
  EXPECT_NE(sim.Log().find(" s: not listening, 1 control and 1 MJPEG connections closed\n"),
            std::string::npos)
      << sim.Log();
  EXPECT_TRUE(EndsSoon(stream));
  ::close(stream);
  ASSERT_EQ(client.Ended().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(client.Ended().get().kind(), ErrorKind::Closed);
  int64_t last = 0;
  while (auto p = numbers->TryPop()) last = NumberOf(*p);
  EXPECT_GT(last, 0);

  EXPECT_TRUE(Refused(Address(4), 9900));
  EXPECT_TRUE(Refused(Address(4), 8092));
  Client during("during", 1);
  auto refused = during.Connect(Address(4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DialFailed);
  EXPECT_NE(refused.error().message().find("Connection refused"), std::string::npos)
      << refused.error().message();

  ASSERT_TRUE(WaitForLog(sim, "fault: #1 reboot ended at ")) << sim.Log();
  EXPECT_FALSE(Refused(Address(4), 8092));
  ASSERT_TRUE(client.Connect(Address(4)));
  auto next = numbers->PopFor(2s);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(NumberOf(*next), last);
}

TEST(FaultKinds, InADelaySpanARequestTimesOutAndItsAnswerComesLate) {
  Simulator sim(
      FaultArgs(5, {"--fault-kinds", "delay", "--fault-every", "1", "--fault-span", "3",
                    "--answer-delay", "2", "--fault-count", "1", "--notify-every", "20"}));
  Client client("lib", 1);
  ASSERT_TRUE(client.Connect(Address(5)));
  auto numbers = Numbered(client);
  kolvi::transport::SubscribeOptions onlyAnswers;
  onlyAnswers.cmds = {{kOpenCamera, kOpenCamera}};
  auto answers = client.Subscribe(std::move(onlyAnswers));
  // Before the span a request is answered at once.
  auto prompt = client.Send(kModuleWide, kOpenCamera, OpenCamera(), 1s);
  ASSERT_TRUE(prompt) << prompt.error().message();
  ASSERT_TRUE(answers->PopFor(1s).has_value());

  ASSERT_TRUE(WaitForLog(sim, "fault: #1 delay at ")) << sim.Log();
  EXPECT_NE(sim.Log().find(" s: requests answered 2.000 s late\n"), std::string::npos) << sim.Log();
  auto sent = std::chrono::steady_clock::now();
  auto late = client.Send(kModuleWide, kOpenCamera, OpenCamera(), 500ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Timeout);
  // Notifications go on meanwhile, and the answer comes after its delay.
  EXPECT_TRUE(numbers->PopFor(1s).has_value());
  auto answer = answers->PopFor(3s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->type(), MsgResponse);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms);
  EXPECT_TRUE(client.IsConnected());
}

TEST(FaultKinds, ABurstDeliversItsNotificationsAtOnce) {
  Simulator sim(FaultArgs(6, {"--fault-kinds", "burst", "--burst-size", "500", "--notify-every",
                              "0", "--fault-every", "1", "--fault-count", "1"}));
  Client client("lib", 1);
  auto numbers = Numbered(client);
  ASSERT_TRUE(client.Connect(Address(6)));
  ASSERT_TRUE(WaitForLog(sim, "fault: #1 burst ended at ")) << sim.Log();
  EXPECT_NE(sim.Log().find(" s: 500 notifications to each of 1 connections\n"), std::string::npos)
      << sim.Log();
  std::vector<int64_t> got;
  auto first = numbers->PopFor(2s);
  ASSERT_TRUE(first.has_value());
  auto start = std::chrono::steady_clock::now();
  got.push_back(NumberOf(*first));
  while (got.size() < 500) {
    auto p = numbers->PopFor(1s);
    ASSERT_TRUE(p.has_value()) << got.size() << " of 500";
    got.push_back(NumberOf(*p));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int64_t>(i + 1));
  // With the steady stream off, the burst is all there is.
  EXPECT_FALSE(numbers->PopFor(200ms).has_value());
  EXPECT_EQ(numbers->dropped(), 0u);
}

// One connection's numbers as the simulator logged them at its end.
struct Sent {
  int64_t first, last, count;
};

std::vector<Sent> SentRanges(const std::string& log) {
  std::vector<Sent> ranges;
  const std::regex line(R"(seq: \S+ first (\d+) last (\d+) count (\d+))");
  for (const std::string& l : LinesFrom(log, "seq: ")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (!m.empty()) ranges.push_back({std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])});
  }
  return ranges;
}

TEST(Numbers, IncreaseByOneOnAConnectionAndGoOnAfterTheGapOfAReconnect) {
  Simulator sim(FaultArgs(7, {"--fault-kinds", "reset", "--fault-every", "1", "--fault-count", "1",
                              "--notify-every", "20"}));
  Client client("lib", 1);
  auto numbers = Numbered(client);
  ASSERT_TRUE(client.Connect(Address(7)));
  ASSERT_EQ(client.Ended().wait_for(5s), std::future_status::ready);
  // The same client again: its queue carries over and counts the gap.
  ASSERT_TRUE(client.Connect(Address(7)));
  std::vector<int64_t> before, after;
  while (after.size() < 20) {
    // The gap counts once every packet before it has been taken.
    bool pastGap = numbers->gaps() > 0;
    auto p = numbers->PopFor(2s);
    ASSERT_TRUE(p.has_value()) << before.size() << " before the gap, " << after.size() << " after";
    (pastGap ? after : before).push_back(NumberOf(*p));
  }
  ASSERT_TRUE(client.Close());
  ASSERT_FALSE(before.empty());
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(before[i], before[i - 1] + 1) << i;
  for (size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], after[i - 1] + 1) << i;
  EXPECT_GT(after.front(), before.back());
  EXPECT_EQ(numbers->gaps(), 1u);

  // What the simulator says it sent each connection covers what arrived: all of
  // the first up to the reset (which may have lost the last few in flight), and
  // the second from its first.
  ASSERT_TRUE(WaitForLog(sim, "fault: #1 reset ended at "));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (SentRanges(sim.Log()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto sent = SentRanges(sim.Log());
  ASSERT_EQ(sent.size(), 2u) << sim.Log();
  EXPECT_EQ(sent[0].first, before.front());
  EXPECT_GE(sent[0].last, before.back());
  EXPECT_EQ(sent[1].first, after.front());
  EXPECT_GE(sent[1].last, after.back());
  EXPECT_GT(sent[1].first, sent[0].last);
  for (const Sent& s : sent) EXPECT_EQ(s.count, s.last - s.first + 1);
}

}  // namespace
