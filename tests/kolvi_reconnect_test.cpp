// kolvi on a link that drops: watch reconnects (or, with --no-reconnect, ends
// with status 1) and tells where the gap was; record ends with status 1 when the
// connection ends the recording; a signal while connecting ends either at once
// with 128 + its number; --connect-timeout bounds the connect, --timeout does
// not. Each case runs a small shell script against simulators on its own address
// in 127.0.34.0/24.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SimulatorPath;

// Runs the script with $K (kolvi), $S (telescope-sim) and $A (the case's address)
// set, in a folder of its own.
RunResult Script(int host, const std::string& body) {
  std::string script = fmt::format(
      "set -um; cd \"$(mktemp -d)\"; K={}; S={}; A=127.0.34.{}; unset KOLVI_ADDR KOLVI_URL "
      "KOLVI_MAP\n{}",
      KolviPath(), SimulatorPath(), host, body);
  return RunCommand({"bash", "-c", script}, std::chrono::seconds(60));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The simulator greets each client with an answer and a notification, so each
// connection shows two packets; between the two connections, a gap.
TEST(KolviReconnect, WatchComesBackAndTellsWhereTheGapWas) {
  for (const char* mode : {"", "--live"}) {
    SCOPED_TRACE(*mode ? mode : "into a pipe");
    RunResult r = Script(1, fmt::format(R"sh(
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
$K watch --json {} --addr $A > out.jsonl 2> err.txt & watch=$!; sleep 1
kill $sim; wait $sim; sleep 0.5
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!
for i in $(seq 100); do [ $(grep -c '"cmd"' out.jsonl) -ge 4 ] && break; sleep 0.1; done
kill -INT $watch; wait $watch; echo "status $?"; kill $sim
cat err.txt >&2; cat out.jsonl
)sh",
                                        mode));
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "status 0");
    // Two packets of the first connection, the gap, two of the second.
    EXPECT_NE(lines[1].find("\"cmd\":12000"), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find("{\"event\":\"gap\""), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("\"cause\":\"connection closed: "), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("\"cmd\":12000"), std::string::npos) << lines[4];
    EXPECT_NE(r.err.find("kolvi watch: reconnecting: connection closed: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kolvi watch: reconnected after "), std::string::npos) << r.err;
  }
}

TEST(KolviReconnect, EndsAtTheFirstDropWhenAskedAndThenStatusIsOne) {
  for (const char* mode : {"", "--live"}) {
    SCOPED_TRACE(*mode ? mode : "into a pipe");
    RunResult r = Script(2, fmt::format(R"sh(
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
$K watch --no-reconnect {} --addr $A > out.txt 2> err.txt & watch=$!; sleep 1
kill $sim; wait $watch; echo "status $?"; cat err.txt
)sh",
                                        mode));
    EXPECT_NE(r.out.find("status 1\nkolvi watch: connection closed: "), std::string::npos) << r.out;
  }
}

TEST(KolviReconnect, RecordCutShortByTheConnectionsEndIsStatusOne) {
  RunResult r = Script(3, R"sh(
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
$K record --addr $A rec.jsonl 2> err.txt & rec=$!; sleep 1
kill $sim; wait $rec; echo "status $?"; grep -c '"dir"' rec.jsonl; cat err.txt
)sh");
  EXPECT_NE(r.out.find("status 1\n2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stopped: the connection ended"), std::string::npos) << r.out;
}

// The simulator takes the connection and never answers the upgrade.
TEST(KolviReconnect, ASignalWhileConnectingEndsTheCommandAtOnce) {
  RunResult r = Script(4, R"sh(
$S --addr $A --scenario handshake-stall >/dev/null 2>&1 & sim=$!; sleep 0.5
for cmd in "watch" "watch --live" "record rec.jsonl" "send 12000"; do
  for sig in INT TERM; do
    $K $cmd --addr $A > /dev/null 2> err.txt & pid=$!; sleep 0.3
    start=$(date +%s%N); kill -$sig $pid; wait $pid; status=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    echo "$cmd $sig: status $status, $( [ $ms -lt 2000 ] && echo prompt || echo "after $ms ms" )"
  done
done
ls rec.jsonl 2>&1 | grep -c 'No such'
kill $sim
)sh");
  // send ends as any program does on a signal it does not take.
  EXPECT_EQ(r.out,
            "watch INT: status 130, prompt\n"
            "watch TERM: status 143, prompt\n"
            "watch --live INT: status 130, prompt\n"
            "watch --live TERM: status 143, prompt\n"
            "record rec.jsonl INT: status 130, prompt\n"
            "record rec.jsonl TERM: status 143, prompt\n"
            "send 12000 INT: status 130, prompt\n"
            "send 12000 TERM: status 143, prompt\n"
            "1\n")
      << r.err;
}

TEST(KolviReconnect, ConnectTimeoutBoundsTheConnectAndTimeoutDoesNot) {
  RunResult r = Script(5, R"sh(
$S --addr $A --scenario handshake-stall >/dev/null 2>&1 & sim=$!; sleep 0.5
for opts in "--connect-timeout 1" "--timeout 1 --connect-timeout 3"; do
  start=$(date +%s%N); $K send 12000 --addr $A $opts > /dev/null 2>&1; status=$?
  echo "$status $(( ($(date +%s%N) - start) / 1000000 ))"
done
kill $sim
)sh");
  // The connect's budget, whatever the answer's.
  int status1 = 0, ms1 = 0, status2 = 0, ms2 = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d\n%d %d", &status1, &ms1, &status2, &ms2), 4)
      << r.out << r.err;
  EXPECT_EQ(status1, 1);
  EXPECT_EQ(status2, 1);
  EXPECT_GE(ms1, 1000);
  EXPECT_LT(ms1, 2900);
  EXPECT_GE(ms2, 3000);
}

}  // namespace
