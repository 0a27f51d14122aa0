// kolvi's exit statuses, the same in every subcommand: a signal while connecting
// or while running, standard output that cannot be written, and a request sent
// with --no-wait that must reach the telescope before the command ends. The
// commands run against peers on addresses of their own in 127.0.41.0/24.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/ws_peer.h"

namespace {

using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SimulatorPath;

std::string Address(int host) { return fmt::format("127.0.41.{}", host); }

// Runs the script with $K (kolvi) and $S (telescope-sim) set, in a folder of its own.
RunResult Script(const std::string& body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::string script = fmt::format(
      "set -u; cd \"$(mktemp -d)\"; K={}; S={}; unset KOLVI_ADDR KOLVI_URL KOLVI_MAP\n{}",
      KolviPath(), SimulatorPath(), body);
  return RunCommand({"bash", "-c", script}, limit);
}

// Takes TCP connections on the control port and the camera's port and never
// answers what comes on them: the kernel completes the connect from the listen
// queue, and the WebSocket upgrade or the HTTP request waits for ever.
class StallingPeer {
 public:
  explicit StallingPeer(const std::string& address) {
    for (uint16_t port : {uint16_t{9900}, uint16_t{8092}}) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 64) != 0) {
        ADD_FAILURE() << "stalling peer: cannot listen on " << address << ":" << port;
      }
      fds_.push_back(fd);
    }
  }
  ~StallingPeer() {
    for (int fd : fds_) ::close(fd);
  }
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

 private:
  std::vector<int> fds_;
};

// Every subcommand that connects, signalled while it connects (to a peer that
// never answers) and while it runs (against the simulator). The commands start
// as a script starts a job in the background, with SIGINT ignored: each takes
// the signals itself. A run that a signal cuts short (a connect, a request
// without its answer yet, a series of snapshots) ends with 128 + the signal's
// number; a run that has no end of its own (watch, record, stream, ui) ends as
// asked, 0. list and describe never connect and have nothing to interrupt.
TEST(KolviExitStatus, EverySubcommandEndsPromptlyOnASignalWithItsStatus) {
  const std::string stall = Address(1), sim = Address(2), mute = Address(3);
  StallingPeer peer(stall);
  struct Case {
    std::string name;
    std::string command;      // $P is a port of the case's own
    bool needsAnswer;         // runs against a telescope that never answers
    int connecting, running;  // the status for SIGINT; for SIGTERM 13 more, where not 0
  };
  const std::vector<Case> cases = {
      {"send", "send 12000 --timeout 60", true, 130, 130},
      {"session", "session req.txt --timeout 60", true, 130, 130},
      {"watch", "watch", false, 130, 0},
      {"watch --live", "watch --live", false, 130, 0},
      {"record", "record rec.jsonl", false, 130, 0},
      {"snapshot", "snapshot --out s.jpg --count 3 --interval 60", false, 130, 130},
      {"stream", "stream --out s.mjpeg", false, 130, 0},
      {"ui", "ui --listen 127.0.41.4:$P", false, 0, 0},
  };
  std::string body = fmt::format(
      "$S --addr {} >/dev/null 2>&1 & sim=$!; $S --addr {} --mute >/dev/null 2>&1 & mute=$!\n"
      "echo 12000 > req.txt; sleep 0.5; P=8080\n",
      sim, mute);
  std::string want;
  for (const Case& c : cases) {
    for (bool running : {false, true}) {
      const char* phase = running ? "running" : "connecting";
      const std::string& address = !running ? stall : c.needsAnswer ? mute : sim;
      for (const char* sig : {"INT", "TERM"}) {
        body += fmt::format(
            "P=$((P+1)); rm -f s.jpg s-0001.jpg s.mjpeg rec.jsonl\n"
            "$K {} --addr {} > out.txt 2> err.txt & pid=$!\n"
            // Signalled only once it has a socket (its handlers are in place by
            // then): a slow start, as under a sanitizer on two cores, would
            // otherwise take a SIGINT that the shell set to be ignored.
            "for i in $(seq 200); do ls -l /proc/$pid/fd 2>/dev/null | grep -q socket: && break; "
            "sleep 0.05; done; sleep {}\n"
            "start=$(date +%s%N); kill -{} $pid; wait $pid; status=$?\n"
            "ms=$(( ($(date +%s%N) - start) / 1000000 ))\n"
            "echo \"{} {} {}: status $status, $( [ $ms -lt 2000 ] && echo prompt || "
            "echo \"after $ms ms\" )\"\n",
            c.command, address, running ? "1.2" : "0.2", sig, c.name, phase, sig);
        int status = running ? c.running : c.connecting;
        if (status != 0 && std::string_view(sig) == "TERM") status += 13;
        want += fmt::format("{} {} {}: status {}, prompt\n", c.name, phase, sig, status);
      }
    }
  }
  body += "kill $sim $mute\n";
  RunResult r = Script(body);
  EXPECT_EQ(r.out, want) << r.err;
}

// Standard output that takes nothing: every subcommand says so and ends with 1;
// watch counts only what was written. A closed pipe ends a command quietly with
// 141, as SIGPIPE does, whether the signal is taken or ignored.
TEST(KolviExitStatus, StandardOutputThatFailsIsToldAndEndsTheRun) {
  const std::string sim = Address(6), greet = Address(7);
  std::string body = fmt::format(
      "$S --addr {0} >/dev/null 2>&1 & sim=$!; $S --addr {1} --scenario greet >/dev/null 2>&1 & "
      "greet=$!\n"
      "echo 12000 > req.txt; sleep 0.5\n"
      "while read -r name args; do\n"
      "  $K $args > /dev/full 2> err.txt; echo \"$name: status $?\"\n"
      "  grep -E 'standard output|printed' err.txt\n"
      "done <<'END'\n"
      "send send 12000 --addr {0}\n"
      "session session req.txt --addr {0}\n"
      "list list\n"
      "describe describe ReqOpenCamera\n"
      "watch watch --count 2 --addr {1}\n"
      "watch-live watch --live --count 2 --addr {1}\n"
      "record record - --count 2 --addr {1}\n"
      "snapshot snapshot --out - --addr {0}\n"
      "stream stream --out - --frames 1 --addr {0}\n"
      "ui ui --listen 127.0.41.8:8080 --addr {0}\n"
      "END\n"
      "for mode in default ignored; do\n"
      "  [ $mode = ignored ] && trap '' PIPE\n"
      "  for args in \"list\" \"send 12000 --addr {0}\" \"watch --addr {1}\"; do\n"
      "    {{ sleep 0.3; $K $args 2> err.txt; echo $? > status.txt; }} | true\n"
      "    echo \"${{args%% *}} into a closed pipe, SIGPIPE $mode: status $(cat status.txt), "
      "$(wc -c < err.txt) bytes on standard error\"\n"
      "  done\n"
      "done\n"
      "kill $sim $greet\n",
      sim, greet);
  RunResult r = Script(body);
  std::string want;
  for (const char* name : {"send", "session", "list", "describe", "watch", "watch-live", "record",
                           "snapshot", "stream", "ui"}) {
    std::string_view told = name == std::string_view("watch-live") ? "watch" : name;
    want += fmt::format("{}: status 1\nkolvi {}: write standard output: No space left on device\n",
                        name, told);
    // Nothing left the buffer, and the summary says so.
    if (told == "watch") want += "kolvi watch: 0 packets printed, 0 dropped (not kept up with)\n";
  }
  for (const char* mode : {"default", "ignored"}) {
    for (const char* name : {"list", "send", "watch"}) {
      want += fmt::format(
          "{} into a closed pipe, SIGPIPE {}: status 141, 0 bytes on standard error\n", name, mode);
    }
  }
  EXPECT_EQ(r.out, want) << r.err;
}

// A telescope that greets each client on connecting: the greeting is still
// unread when send --no-wait has written its request and ends, and a close with
// unread data is answered by a reset, which can take the request with it.
TEST(KolviExitStatus, ARequestSentWithNoWaitReachesATelescopeThatGreets) {
  constexpr int kRounds = 20;
  int arrived = 0;
  for (int i = 0; i < kRounds; ++i) {
    testing_support::WsPeer peer(Address(9));
    std::atomic<bool> got{false};
    std::thread telescope([&] {
      try {
        peer.Accept();
        // More than the client reads before it ends; the request is read after.
        const std::string greeting(64 * 1024, 'g');
        for (int k = 0; k < 8; ++k)
          peer.SendPacket(testing_support::MakePacket(15234, 2, greeting));
        got = peer.ReadPacket().cmd() == 12000;
        peer.ReadUntilEnd();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << i << ": " << e.what();  // a reset took the request
      }
    });
    RunResult r = RunCommand({KolviPath(), "send", "12000", "--no-wait", "--addr", Address(9)},
                             std::chrono::seconds(30));
    telescope.join();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_LT(r.elapsed, std::chrono::seconds(5));
    if (got) ++arrived;
  }
  EXPECT_EQ(arrived, kRounds);
}

}  // namespace
