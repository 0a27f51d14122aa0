// What a user asked to keep arrives whole: each command that keeps packets (watch
// into a pipe, watch --stats on a terminal, send --watch, session, kolvi ui's
// model and a recording started from its page) against the simulator's floods of
// 10,000 packets, its consumer slowed where the command allows (a pipe read only
// after half a second). Each case on a loopback address of its own (127.62.0.x).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "conversation.h"
#include "kolvi/common/asio.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/packet.h"
#include "support/kolvi_env.h"
#include "support/process.h"
#include "support/ws_peer.h"

namespace {

namespace fs = std::filesystem;
namespace net = kolvi::net;
namespace http = kolvi::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Simulator;

// The packets of command 15234 in either flood: a stream-type notification and
// 10,000 more of the same number.
constexpr uint64_t kOfTheFlood = 10001;

std::string Address(int n) { return "127.62.0." + std::to_string(n); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// kolvi with its standard output into a pipe that is read only after half a
// second: the command falls behind at once. The status is kolvi's.
RunResult ThroughASlowPipe(std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv{"/bin/bash", "-c", "set -o pipefail; \"$@\" | { sleep 0.5; cat; }",
                                "slow-pipe", KolviPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, 90s, input);
}

// In a child before exec: the reader and the consumer of the command share one
// CPU, so that a consumer that does not hold the reader back falls behind.
void OnOneCpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    return;
  }
}

// In a child: runs argv (argv[0] a path) on one CPU; never returns.
[[noreturn]] void ExecOnOneCpu(std::vector<std::string>& argv) {
  OnOneCpu();
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(raw[0], raw.data());
  ::_exit(127);
}

// kolvi with its standard output on a pseudo-terminal (drained as it comes) and
// its standard error kept, on one CPU.
RunResult OnATerminal(std::vector<std::string> args) {
  RunResult r;
  int master = -1, slave = -1, err[2];
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    r.err = "no pseudo-terminal";
    return r;
  }
  std::vector<std::string> argv{KolviPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(slave, 1);
    ::dup2(err[1], 2);
    ::close(master);
    ExecOnOneCpu(argv);
  }
  ::close(slave);
  ::close(err[1]);
  auto until = std::chrono::steady_clock::now() + 90s;
  bool errOpen = true;
  while (errOpen && std::chrono::steady_clock::now() < until) {
    pollfd fds[2] = {{master, POLLIN, 0}, {err[0], POLLIN, 0}};
    if (::poll(fds, 2, 200) < 0) break;
    char buf[4096];
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (::read(master, buf, sizeof buf) <= 0) fds[0].fd = -1;  // EIO once the child is gone
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) {
        errOpen = false;
      } else {
        r.err.append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (errOpen) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(master);
  ::close(err[0]);
  return r;
}

// The body of one HTTP request to kolvi ui; empty when none came.
std::string Http(const std::string& host, unsigned short port, http::verb verb,
                 const std::string& target, const std::string& body = "") {
  net::io_context io;
  tcp::socket socket(io);
  kolvi::beast::error_code ec;
  socket.connect({net::ip::make_address(host), port}, ec);
  if (ec) return "";
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, fmt::format("{}:{}", host, port));
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return "";
  kolvi::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  return ec ? "" : res.body();
}

// kolvi ui on `listen`:18562 for the telescope at `telescope`, on one CPU, its
// recordings in a directory of its own; ended with SIGTERM.
class UiRun {
 public:
  UiRun(const std::string& telescope, const std::string& listen)
      : listen_(listen), dir_(fs::temp_directory_path() / ("lossless-ui-" + listen)) {
    fs::create_directories(dir_);
    std::string out = (dir_ / "out").string();
    std::vector<std::string> argv{KolviPath(),    "ui",
                                  "--addr",       telescope,
                                  "--listen",     listen + ":" + std::to_string(kPort),
                                  "--record-dir", dir_.string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ExecOnOneCpu(argv);
    }
    for (int i = 0; i < 200 && ReadFile(out).find("serving") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    started_ = ReadFile(out).find("serving") != std::string::npos;
  }
  ~UiRun() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  UiRun(const UiRun&) = delete;
  UiRun& operator=(const UiRun&) = delete;

  bool started() const { return started_; }
  std::string Get(const std::string& target) const {
    return Http(listen_, kPort, http::verb::get, target);
  }
  std::string Post(const std::string& target, const std::string& body) const {
    return Http(listen_, kPort, http::verb::post, target, body);
  }
  // The count the page's state holds for command 15234, once it reaches `want`
  // or stays where it is for 10 s: a slow machine (a sanitizer on two cores) may
  // take long, but a count that still grows has lost nothing yet.
  uint64_t FloodCount(uint64_t want) const {
    std::regex count("\\{\"cmd\":15234,\"name\":\"[^\"]*\",\"count\":(\\d+)");
    uint64_t seen = 0;
    for (auto moved = std::chrono::steady_clock::now();
         seen < want && std::chrono::steady_clock::now() - moved < 10s;) {
      std::string state = Get("/api/state");
      std::smatch m;
      if (std::regex_search(state, m, count) && std::stoull(m[1]) != seen) {
        seen = std::stoull(m[1]);
        moved = std::chrono::steady_clock::now();
      }
      if (seen < want) std::this_thread::sleep_for(100ms);
    }
    return seen;
  }
  fs::path dir() const { return dir_; }

 private:
  static constexpr unsigned short kPort = 18562;
  std::string listen_;
  fs::path dir_;
  pid_t pid_ = -1;
  bool started_ = false;
};

struct Arrived {
  uint64_t count = 0;  // of the flood's packets
  std::string detail;  // what the command said, for a failure's message
};

TEST(KolviLossless, EveryCommandThatKeepsPacketsKeepsTheWholeFlood) {
  struct Case {
    std::string name;
    std::string scenario;
    std::function<Arrived(const std::string& telescope, const std::string& other)> run;
  };
  const Case cases[] = {
      {"watch --json into a slow pipe", "greet-flood",
       [](const std::string& at, const std::string&) {
         RunResult r = ThroughASlowPipe(
             {"watch", "--json", "--count", std::to_string(kOfTheFlood), "--addr", at});
         return Arrived{r.exitStatus == 0 ? Count(r.out, "\"cmd\":15234,") : 0, r.err};
       }},
      // It prints nothing per packet, so it has no reason to drop any.
      {"watch --stats on a terminal", "greet-flood",
       [](const std::string& at, const std::string&) {
         RunResult r = OnATerminal(
             {"watch", "--stats", "--count", std::to_string(kOfTheFlood), "--addr", at});
         std::smatch m;
         uint64_t counted = 0;
         if (r.exitStatus == 0 &&
             std::regex_search(r.err, m, std::regex("(\\d+) packets counted"))) {
           counted = std::stoull(m[1]);
         }
         return Arrived{counted, r.err};
       }},
      // The flood comes after the answer, which is what --watch shows.
      {"send --watch into a slow pipe", "flood",
       [](const std::string& at, const std::string&) {
         RunResult r =
             ThroughASlowPipe({"send", "CmdWideOpenCamera", "--watch", "5", "--addr", at});
         return Arrived{r.exitStatus == 0 ? Count(r.out, "cmd=15234 ") : 0, r.err};
       }},
      {"session into a slow pipe", "greet-flood",
       [](const std::string& at, const std::string&) {
         RunResult r =
             ThroughASlowPipe({"session", "--grace", "3", "--addr", at}, "CmdWideOpenCamera\n");
         // The greeting's packets and the stream type that the request sets off.
         uint64_t n = Count(r.out, "cmd=15234 ");
         return Arrived{r.exitStatus == 0 && n > 0 ? n - 1 : 0, r.err};
       }},
      {"the ui's model", "greet-flood",
       [](const std::string& at, const std::string& listen) {
         UiRun ui(at, listen);
         if (!ui.started()) return Arrived{0, "kolvi ui did not start"};
         return Arrived{ui.FloodCount(kOfTheFlood), ui.Get("/api/state").substr(0, 300)};
       }},
      // Started from the page before the request that sets the flood off.
      {"a recording started from the ui's page", "flood",
       [](const std::string& at, const std::string& listen) {
         UiRun ui(at, listen);
         if (!ui.started()) return Arrived{0, "kolvi ui did not start"};
         for (int i = 0; i < 100 && ui.Get("/api/state").find("\"connected\"") == std::string::npos;
              ++i) {
           std::this_thread::sleep_for(50ms);
         }
         std::string started = ui.Post("/api/record", R"({"action":"start"})");
         std::smatch m;
         if (!std::regex_search(started, m, std::regex("\"file\":\"([^\"]+)\""))) {
           return Arrived{0, "no recording: " + started};
         }
         std::string file = m[1];
         std::string sent = ui.Post("/api/send", R"({"cmd":"CmdWideOpenCamera"})");
         ui.FloodCount(kOfTheFlood);
         std::string stopped = ui.Post("/api/record", R"({"action":"stop"})");
         return Arrived{Count(ReadFile(ui.dir() / file), "\"cmd\":15234,"), sent + " " + stopped};
       }},
  };
  int host = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string telescope = Address(host), listen = Address(host + 1);
    host += 2;
    Simulator sim(telescope, c.scenario);
    Arrived arrived = c.run(telescope, listen);
    EXPECT_EQ(arrived.count, kOfTheFlood) << arrived.detail;
  }
}

// A packet of the request's number that came before the request went out may be
// taken for its answer until Send says it is not: the packets after it are taken
// meanwhile, or the full queue would hold the reader, and the answer behind it,
// until the time-out.
TEST(KolviLossless, APacketOfTheRequestsNumberBeforeItsAnswerHoldsNothingBack) {
  constexpr int kBetween = 2000;  // far more than the queue holds
  const std::string at = Address(30);
  testing_support::WsPeer peer(at);
  std::thread telescope([&] {
    peer.Accept();
    peer.SendPacket(testing_support::MakePacket(12000, kolvi::transport::MsgNotification));
    WsPacket request = peer.ReadPacket();
    for (int i = 0; i < kBetween; ++i) {
      peer.SendPacket(testing_support::MakePacket(15234, kolvi::transport::MsgNotification));
    }
    peer.SendPacket(testing_support::MakePacket(request.cmd(), kolvi::transport::MsgResponse));
    peer.ReadUntilEnd();
  });
  kolvi::transport::Client client("kolvi", 1);
  kolvi_cli::Conversation conversation(client);
  // Offered to every queue at once, in the order they were taken: once this one
  // has it, the conversation's has it too, from before the request.
  auto seen = client.Subscribe({});
  ASSERT_TRUE(client.Connect(at)) << "connect";
  auto early = seen->PopFor(10s);
  ASSERT_TRUE(early);
  ASSERT_EQ((*early)->cmd(), 12000u);
  kolvi_cli::Request request;
  request.cmd = 12000;
  ASSERT_TRUE(conversation.Start(request, 5s));
  std::vector<kolvi_cli::Conversation::Event> events;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until &&
       (events.empty() || events.back().kind == kolvi_cli::Conversation::Event::Packet);) {
    if (auto e = conversation.Next(100ms)) events.push_back(std::move(*e));
  }
  client.Close();
  telescope.join();
  ASSERT_EQ(events.size(), size_t{kBetween} + 2);
  EXPECT_EQ(events.front().kind, kolvi_cli::Conversation::Event::Packet);
  EXPECT_EQ(events.front().packet->type(), kolvi::transport::MsgNotification);
  for (int i = 1; i <= kBetween; ++i) {
    ASSERT_EQ(events[i].kind, kolvi_cli::Conversation::Event::Packet) << i;
    EXPECT_EQ(events[i].packet->cmd(), 15234u) << i;
  }
  ASSERT_EQ(events.back().kind, kolvi_cli::Conversation::Event::Reply)
      << (events.back().error ? events.back().error->message() : "");
  EXPECT_EQ(events.back().packet->type(), kolvi::transport::MsgResponse);
}

}  // namespace
