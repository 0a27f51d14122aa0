// `kolvi record` and `telescope-sim --replay`, run as a user runs them: camprobe
// through the recording proxy and against the replay, the load peer recorded
// twice, an interrupted recorder, malformed recordings, secrets and the file's
// safety. Each case has its own 127.0.23.x addresses.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "kolvi/proto/codec.h"
#include "kolvi/record/format.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/packet.h"
#include "support/camprobe_output.h"
#include "support/kolvi_env.h"
#include "support/proc_status.h"
#include "support/process.h"

// posix_spawn takes the child's environment as an argument, and POSIX leaves it to the program to
// declare environ. Passing it on gives the children the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kolvi::recording::Direction;
using kolvi::recording::ReadRecording;
using testing_support::CamprobePath;
using testing_support::KolviPath;
using testing_support::Lines;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SimulatorPath;

// A file that is missing or can't be opened reads as an empty string, with no error. The killed
// recorder's test relies on this, since it polls the recording before the recorder may have
// created it.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opening truncates, so the file holds just the new text. The temporary stream closes at the end
// of the statement, so the text is in the file before the caller starts a program that reads it.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// One blocking attempt, closed again at once. As Background uses it to wait for a server, that
// server sees a short connection without data before the test's own client arrives.
bool CanConnect(const std::string& address, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A program kept running for a test: started with its output in files, ready
// once `address:port` takes connections, ended with `signal` (or on destruction).
class Background {
 public:
  Background(std::vector<std::string> argv, const std::string& address = "",
             unsigned short port = 0)
      : dir_(fs::temp_directory_path() /
             ("record-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(dir_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; port && i < 200 && !CanConnect(address, port); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Background() {
    End(SIGKILL);
    fs::remove_all(dir_);
  }
  // Sends the signal and waits; the exit status, -1 when the signal killed it.
  int End(int signal) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  std::string Err() const { return ReadFile(dir_ / "err"); }
  pid_t pid() const { return pid_; }

 private:
  // Together with the process id this gives each object its own directory, as a test may have two
  // programs running at once.
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  // Stays -1 until the program has ended by itself, so a failed spawn also looks like a program
  // that did not exit properly.
  int status_ = -1;
};

class RecordTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart. The name of a parameterised test holds
    // a slash, as in "GivesTheSameOutputAsTheRecordedSession/normal", so the path can be two
    // levels deep and needs create_directories.
    dir_ =
        fs::temp_directory_path() / ("record-files-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// camprobe's output with the address, the byte counts and the offset left out.
std::vector<std::string> Comparable(const std::string& out, const std::string& address) {
  // The two lists are joined main first, so the order counts within each list but not between
  // them. The printer lines are compared unchanged.
  std::vector<std::string> main, printer;
  testing_support::SplitOutput(out, main, printer);
  for (std::string& line : main) {
    // The inner replace escapes the dots, so "1.2" becomes "1\.2" and a dot matches nothing but a
    // dot. Recorded and replayed runs use different addresses, and both turn into ADDR.
    line = std::regex_replace(
        line, std::regex(std::regex_replace(address, std::regex("\\."), "\\.")), "ADDR");
    line = std::regex_replace(line, std::regex("Read \\d+ bytes"), "Read N bytes");
    line = std::regex_replace(line, std::regex("offset \\d+"), "offset N");
  }
  main.insert(main.end(), printer.begin(), printer.end());
  return main;
}

// The raw messages of a recording in order, with their directions.
std::vector<std::pair<Direction, std::string>> Messages(const std::string& path) {
  // A recording that can't be read fails the test but still returns, with an empty list. Times are
  // left out, so two recordings of the same traffic compare equal.
  auto r = ReadRecording(path);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  std::vector<std::pair<Direction, std::string>> out;
  if (r) {
    for (const auto& e : r->entries) out.emplace_back(e.dir, e.raw);
  }
  return out;
}

// All three addresses are served on port 9900, and the simulator and the proxy run together, so
// they must differ within a case and from those of other cases.
struct CamprobeCase {
  std::string scenario;
  std::string sim, proxy, replay;
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario instead of the bytes
// of the struct.
void PrintTo(const CamprobeCase& c, std::ostream* os) { *os << c.scenario; }

class CamprobeReplay : public RecordTest, public testing::WithParamInterface<CamprobeCase> {};

TEST_P(CamprobeReplay, GivesTheSameOutputAsTheRecordedSession) {
  const CamprobeCase& c = GetParam();
  std::string file = Path("camprobe.jsonl");
  RunResult recorded;
  {
    // The simulator is declared first, so it takes connections before the proxy starts and is
    // destroyed after it.
    Background sim({SimulatorPath(), "--addr", c.sim, "--scenario", c.scenario}, c.sim, 9900);
    Background proxy({KolviPath(), "record", "--addr", c.sim, "--listen", c.proxy, file}, c.proxy,
                     9900);
    recorded = RunCommand({CamprobePath(), c.proxy});
    // End waits for the exit, so the recording and the error output are complete when they are
    // read. Status 0 means that the proxy handled the signal and left by itself.
    EXPECT_EQ(proxy.End(SIGINT), 0) << proxy.Err();
    EXPECT_NE(proxy.Err().find("messages recorded in " + file), std::string::npos) << proxy.Err();
  }
  ASSERT_EQ(recorded.exitStatus, 0) << recorded.err;
  // The whole run went through the proxy: the stream was found through its relay.
  EXPECT_NE(recorded.out.find("JPEG marker found"), std::string::npos) << recorded.out;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  RunResult replayed;
  {
    Background sim({SimulatorPath(), "--addr", c.replay, "--replay", file}, c.replay, 9900);
    replayed = RunCommand({CamprobePath(), c.replay});
  }
  ASSERT_EQ(replayed.exitStatus, 0) << replayed.err;
  // The recorded run saw the proxy's address, not the simulator's, so that is the one to take out
  // of its output.
  EXPECT_EQ(Comparable(replayed.out, c.replay), Comparable(recorded.out, c.proxy));
  // The debug lines show the same packets and junk, in the same order.
  auto debug = [](const std::string& err) {
    std::vector<std::string> lines;
    // The first 20 characters of a longer line are not compared. A line of 20 or fewer stays
    // whole, so that substr can't start past its end.
    for (const std::string& l : Lines(err)) lines.push_back(l.size() > 20 ? l.substr(20) : l);
    return lines;
  };
  EXPECT_EQ(debug(replayed.err), debug(recorded.err));
}

// The scenario becomes part of the test's name, so it must be unique here and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, CamprobeReplay,
    testing::Values(CamprobeCase{"normal", "127.0.23.1", "127.0.23.2", "127.0.23.3"},
                    CamprobeCase{"garbage", "127.0.23.4", "127.0.23.5", "127.0.23.6"}),
    [](const auto& info) { return info.param.scenario; });

// A recording with what changes from run to run (the clock, the times from the
// start) masked.
std::string Masked(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex("\"time\":\"[^\"]*\""), "\"time\":\"T\"");
  out = std::regex_replace(out, std::regex("\"t\":[0-9.e+-]+"), "\"t\":0");
  return std::regex_replace(out, std::regex("\"start\":\"[^\"]*\""), "\"start\":\"S\"");
}

// data/record_session.jsonl is a session of 313 messages of every kind: packets
// as binary and as text messages, messages that are no packet (binary and
// text), an empty one, one longer than a read, a burst of 300. The .golden files
// are what the recorder made of it, masked, as a client and as a proxy, when it
// still read the telescope through a connection of its own: the recorder on the
// library must write the same bytes.
struct GoldenCase {
  std::string mode;
  std::string sim, proxy;  // proxy: "" in client mode
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.mode; }

class RecordGolden : public RecordTest, public testing::WithParamInterface<GoldenCase> {};

TEST_P(RecordGolden, TheRecordingIsTheOneTheEarlierRecorderMade) {
  const GoldenCase& c = GetParam();
  const std::string data = KOLVI_TEST_DATA;
  const std::string session = data + "/record_session.jsonl";
  const std::string golden = ReadFile(data + "/record_session." + c.mode + ".golden");
  auto replayed = ReadRecording(session);
  ASSERT_TRUE(replayed) << replayed.error().message();
  const auto& sent = replayed->entries;
  ASSERT_EQ(sent.size(), 313u);
  std::string file = Path("golden.jsonl");
  Background sim({SimulatorPath(), "--addr", c.sim, "--replay", session}, c.sim, 9900);
  if (c.proxy.empty()) {
    RunResult r = RunCommand({KolviPath(), "record", "--addr", c.sim, "--count", "313", file});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  } else {
    Background proxy({KolviPath(), "record", "--addr", c.sim, "--listen", c.proxy, file}, c.proxy,
                     9900);
    // The proxy's client gets every message as it came, text or binary.
    kolvi::transport::ClientOptions options;
    options.keepFrames = true;
    kolvi::transport::Client client("golden", 1, options);
    kolvi::transport::SubscribeOptions every;
    every.capacity = 1024;
    every.whenFull = kolvi::transport::FullQueue::Wait;
    every.undecodable = true;
    auto queue = client.Subscribe(every);
    ASSERT_TRUE(client.Connect(c.proxy));
    for (size_t i = 0; i < sent.size(); ++i) {
      auto p = queue->PopFor(10s);
      ASSERT_TRUE(p) << "message " << i << " not passed on";
      auto frame = kolvi::transport::PacketFrame(*p);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->bytes, sent[i].raw) << "message " << i;
      EXPECT_EQ(frame->text, sent[i].text) << "message " << i;
    }
    (void)client.Finish();
    EXPECT_EQ(proxy.End(SIGINT), 0) << proxy.Err();
  }
  std::string recorded = Masked(ReadFile(file));
  EXPECT_EQ(recorded.size(), golden.size());
  auto a = Lines(recorded), b = Lines(golden);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "line " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordGolden,
                         testing::Values(GoldenCase{"client", "127.63.3.1", ""},
                                         GoldenCase{"proxy", "127.63.3.3", "127.63.3.4"}),
                         [](const auto& info) { return info.param.mode; });

// The peak resident size of a running process, in KiB.
long PeakKiB(pid_t pid) { return testing_support::StatusKiB("VmHWM", pid); }

// A proxied client that stops reading holds the telescope back through the
// proxy: 40 MiB of flood (8 under a sanitizer) go through it, every packet recorded and passed on,
// while the proxy holds no more than its queues.
TEST_F(RecordTest, AProxiedClientThatStopsReadingHoldsTheTelescopeBackAndLosesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Still far more than the proxy's queues and the kernel's buffers hold, in a
  // time that a sanitizer on two cores can pass through.
  constexpr uint64_t kFlood = 8000;
#else
  constexpr uint64_t kFlood = 40000;
#endif
  std::string file = Path("held.jsonl");
  Background load({SimulatorPath(), "--load", "--addr", "127.63.3.5", "--count",
                   std::to_string(kFlood), "--payload", "1024"},
                  "127.63.3.5", 9900);
  Background proxy({KolviPath(), "record", "--addr", "127.63.3.5", "--listen", "127.63.3.6", file},
                   "127.63.3.6", 9900);
  kolvi::transport::ClientOptions options;
  options.keepFrames = true;
  kolvi::transport::Client client("held", 1, options);
  kolvi::transport::SubscribeOptions every;
  every.capacity = 256;
  every.whenFull = kolvi::transport::FullQueue::Wait;
  auto queue = client.Subscribe(every);
  ASSERT_TRUE(client.Connect("127.63.3.6"));
  std::this_thread::sleep_for(2s);  // nothing taken: the proxy's writes to us stop
  uint64_t got = 0;
  bool order = true;
  while (auto p = queue->PopFor(30s)) {
    ++got;
    if (kolvi::transport::PacketCmd(*p) == 15299) break;
    order = order && kolvi::transport::PacketData(*p).size() == 1024;
  }
  EXPECT_EQ(got, kFlood + 1);
  EXPECT_TRUE(order);
  const long peak = PeakKiB(proxy.pid());
  (void)client.Finish();
  EXPECT_EQ(proxy.End(SIGINT), 0) << proxy.Err();
  EXPECT_NE(proxy.Err().find(std::to_string(kFlood + 1) + " messages recorded"), std::string::npos)
      << proxy.Err();
  // Its queues (some thousands of packets with their frames) and the kernel's
  // buffers, not the flood. Under a sanitizer the proxy's resident size is the
  // sanitizer's (ASan holds freed memory back in its quarantine).
  EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, 40 * 1024) << "peak RSS of the proxy, KiB";
#endif
}

// Without --listen the recorder is itself the client of the peer, and it stops by itself after
// --count messages. It asks for one more than the peer's 300, and the last one is checked below to
// be command 15299.
TEST_F(RecordTest, TheLoadPeerRecordedAndReplayedGivesTheSamePackets) {
  std::string first = Path("load.jsonl"), second = Path("replay.jsonl");
  {
    Background load({SimulatorPath(), "--load", "--addr", "127.0.23.7", "--count", "300"},
                    "127.0.23.7", 9900);
    RunResult r =
        RunCommand({KolviPath(), "record", "--addr", "127.0.23.7", "--count", "301", first});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find("301 messages recorded"), std::string::npos) << r.err;
  }
  {
    Background replay({SimulatorPath(), "--addr", "127.0.23.8", "--replay", first}, "127.0.23.8",
                      9900);
    RunResult r =
        RunCommand({KolviPath(), "record", "--addr", "127.0.23.8", "--count", "301", second});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  auto a = Messages(first), b = Messages(second);
  // This must stop the test when it fails: back() needs an element, and two empty lists would pass
  // as equal.
  ASSERT_EQ(a.size(), 301u);
  EXPECT_EQ(a, b);
  WsPacket last;
  ASSERT_TRUE(kolvi::proto::Decode(a.back().second, last));
  EXPECT_EQ(last.cmd(), 15299u);
}

TEST_F(RecordTest, AKilledRecorderLeavesARecordingReadableToItsLastLine) {
  std::string file = Path("killed.jsonl");
  // A million packets at 2000 a second last 500 s, so the peer is still sending when the recorder
  // is killed.
  Background load(
      {SimulatorPath(), "--load", "--addr", "127.0.23.9", "--count", "1000000", "--rate", "2000"},
      "127.0.23.9", 9900);
  Background recorder({KolviPath(), "record", "--addr", "127.0.23.9", file});
  auto lines = [&] {
    std::string text = ReadFile(file);
    return std::count(text.begin(), text.end(), '\n');
  };
  // Waits at most 250 times 20 ms, about 5 s. Fifty lines are the header and 49 entries, hence the
  // 49 expected below.
  for (int i = 0; i < 250 && lines() < 50; ++i) std::this_thread::sleep_for(20ms);
  // SIGKILL can't be caught, so the recorder has no chance to flush or tidy up. What the file
  // holds now was written while it ran.
  recorder.End(SIGKILL);
  std::string text = ReadFile(file);
  auto r = ReadRecording(file);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_GE(r->entries.size(), 49u);
  // Every line was written whole: the file ends with one, and all are read.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_FALSE(r->cutShort);
  // The header takes a line but is no entry, so 50 newlines go with 49 entries.
  EXPECT_EQ(r->entries.size() + 1, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
}

TEST_F(RecordTest, AMalformedRecordingIsRefusedWithItsLineNumber) {
  const std::string header =
      R"({"format":"kolvi-recording","version":1,"address":"a","start":"s","mode":"client"})";
  const std::string good = R"({"time":"x","t":0.5,"dir":"in","raw":"CAIQAw=="})";
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"bad JSON", header + "\n" + good + "\n{\"t\":1,\n", "line 3: bad JSON"},
      {"header of something else",
       R"({"format":"other","version":1})"
       "\n",
       "line 1: not a recording"},
      {"header not an object", "[1,2]\n", "line 1: bad JSON"},
      {"wrong version",
       R"({"format":"kolvi-recording","version":2,"address":"a","start":"s","mode":"client"})"
       "\n",
       "line 1: version 2 is not supported"},
      {"bad mode",
       R"({"format":"kolvi-recording","version":1,"address":"a","start":"s","mode":"x"})"
       "\n",
       "line 1: mode must be"},
      {"bad base64",
       header + "\n" +
           R"({"time":"x","t":0.5,"dir":"in","raw":"@@@"})"
           "\n",
       "line 2: bad JSON"},
      {"missing raw",
       header + "\n" + good + "\n" +
           R"({"time":"x","t":1,"dir":"in"})"
           "\n",
       "line 3: missing field \"raw\""},
      {"missing t",
       header + "\n" +
           R"({"time":"x","dir":"in","raw":"CAIQAw=="})"
           "\n",
       "line 2: missing field \"t\""},
      {"bad dir",
       header + "\n" +
           R"({"time":"x","t":1,"dir":"up","raw":"CAIQAw=="})"
           "\n",
       "line 2: dir must be"},
      {"time runs back",
       header + "\n" + good + "\n" +
           R"({"time":"x","t":0.1,"dir":"in","raw":"CAIQAw=="})"
           "\n",
       "line 3: t goes back"},
      {"gap without down_s",
       header + "\n" +
           R"({"time":"x","t":1,"event":"gap","cause":"connection closed: x"})"
           "\n",
       "line 2: missing field \"down_s\""},
      {"gap back in time",
       header + "\n" + good + "\n" +
           R"({"time":"x","t":0.1,"event":"gap","down_s":1})"
           "\n",
       "line 3: t goes back"},
      {"event of another kind",
       header + "\n" +
           R"({"time":"x","t":1,"event":"reboot","down_s":1})"
           "\n",
       "line 2: event must be \"gap\""},
      {"junk without error",
       header + "\n" +
           R"({"time":"x","t":1,"dir":"in","raw":"CgV6eg=="})"
           "\n",
       "line 2: raw is no packet"},
      // Unknown fields are passed over (a user's notes); known ones are checked.
      {"known field of the wrong type",
       header + "\n" +
           R"({"time":"x","t":"soon","dir":"in","raw":"CAIQAw==","note":1})"
           "\n",
       "line 2: bad JSON"},
      // Bounded before libprotobuf's parser, which took minutes over a deep Struct.
      {"decoded nested too deep",
       header + "\n" + R"({"time":"x","t":1,"dir":"in","raw":"CAIQAw==","decoded":{"a":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}}\n",
       "line 2: bad JSON: column 124: nested deeper than 64"},
      {"empty file", "", "line 1: empty file"},
  };
  std::string file = Path("bad.jsonl");
  for (const Case& c : cases) {
    WriteFile(file, c.text);
    RunResult r = RunCommand({SimulatorPath(), "--addr", "127.0.23.10", "--replay", file}, 10s);
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_NE(r.err.find(file + ": " + c.want), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(CanConnect("127.0.23.10", 9900)) << c.name;
  }
}

// A request with a password goes through the proxy; the recording's decoded
// form masks it unless asked, and raw keeps the bytes either way.
TEST_F(RecordTest, SecretsAreMaskedInDecodedButKeptInRaw) {
  struct Case {
    bool show;
    std::string want;
  };
  for (const Case& c :
       {Case{false, "\"password\":\"***\""}, Case{true, "\"password\":\"hunter2\""}}) {
    std::string file = Path(c.show ? "shown.jsonl" : "masked.jsonl");
    {
      Background sim({SimulatorPath(), "--addr", "127.0.23.11"}, "127.0.23.11", 9900);
      std::vector<std::string> argv = {
          KolviPath(), "record",      "--addr", "127.0.23.11",
          "--listen",  "127.0.23.12", "--as",   "16101=ReqCancelShootingSchedule",
          file};
      // Options go in after the program and the subcommand, at index 2.
      if (c.show) argv.insert(argv.begin() + 2, "--show-secrets");
      Background proxy(argv, "127.0.23.12", 9900);
      kolvi::transport::Client client("test", 1);
      ASSERT_TRUE(client.Connect("127.0.23.12"));
      ReqCancelShootingSchedule request;
      request.set_id("s1");
      request.set_password("hunter2");
      // Command 16101 belongs to module 13. The answer is awaited before the proxy is stopped, so
      // the request has gone through it by then.
      auto answer = client.Send(13, 16101, kolvi::proto::Encode(request).value(), 10s);
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      (void)client.Close();
      EXPECT_EQ(proxy.End(SIGTERM), 0) << proxy.Err();
    }
    std::string text = ReadFile(file);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    if (!c.show) {
      // Not in the clear, and not in "data" either: that is the masked message's encoding.
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
      EXPECT_NE(text.find("\"masked\":true"), std::string::npos) << text;
    }
    auto r = ReadRecording(file);
    ASSERT_TRUE(r.has_value());
    // The request is the first message on the connection, so it is entry 0. Its packet holds the
    // encoded request as data, which needs a second decode to reach the password.
    ASSERT_GE(r->entries.size(), 1u);
    ASSERT_TRUE(r->entries[0].packet);
    ReqCancelShootingSchedule sent;
    ASSERT_TRUE(kolvi::proto::Decode(r->entries[0].packet->data(), sent));
    EXPECT_EQ(sent.password(), "hunter2");
  }
}

TEST_F(RecordTest, AnExistingFileOrLinkIsNotWrittenThrough) {
  std::string victim = Path("victim"), file = Path("rec.jsonl"), link = Path("link.jsonl");
  WriteFile(victim, "precious");
  WriteFile(file, "old");
  fs::create_symlink(victim, link);
  Background load({SimulatorPath(), "--load", "--addr", "127.0.23.13", "--count", "3"},
                  "127.0.23.13", 9900);
  auto record = [&](std::string path, bool force) {
    // The recorder asks for two of the peer's three messages, so it ends without a signal.
    std::vector<std::string> argv = {KolviPath(), "record", "--addr", "127.0.23.13",
                                     "--count",   "2",      path};
    if (force) argv.insert(argv.begin() + 2, "--force");
    return RunCommand(argv, 20s);
  };
  for (const std::string& path : {file, link}) {
    RunResult r = record(path, false);
    EXPECT_EQ(r.exitStatus, 1) << path;
    EXPECT_NE(r.err.find(path + ": already exists (--force replaces it)"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(ReadFile(victim), "precious");

  for (const std::string& path : {file, link}) {
    RunResult r = record(path, true);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // is_symlink looks at the path itself, not at its target. The link must have given way to a
    // regular file, while the file it pointed to keeps its text.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(Messages(path).size(), 2u);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  // Nothing listens here: --force replaces nothing when the connection fails.
  WriteFile(file, "old");
  RunResult r = RunCommand({KolviPath(), "record", "--force", "--addr", "127.0.23.14", file}, 20s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("ws dial"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(file), "old");
}

}  // namespace
