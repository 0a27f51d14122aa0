// kolvi on a link that drops: watch and record reconnect (or, with
// --no-reconnect, end with status 1) and tell where the gap was; the recording
// proxy dials the telescope again and keeps its client; a telescope gone silent
// is noticed; a signal while connecting ends either at once
// with 128 + its number; --connect-timeout bounds the connect, --timeout does
// not. Each case runs a small shell script against simulators on its own address
// in 127.0.34.0/24.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/ws_peer.h"

namespace {

using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SimulatorPath;
using testing_support::WsAcceptLoop;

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

// The recording goes on over the drop: a gap line between the two connections'
// packets, which the simulator's replay reads; SIGINT ends it with status 0.
TEST(KolviReconnect, RecordComesBackAndMarksTheGapInTheRecording) {
  RunResult r = Script(3, R"sh(
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
$K record --addr $A rec.jsonl 2> err.txt & rec=$!; sleep 1
kill $sim; wait $sim; sleep 0.5
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!
for i in $(seq 100); do [ $(grep -c '"dir"' rec.jsonl) -ge 4 ] && break; sleep 0.1; done
kill -INT $rec; wait $rec; echo "status $?"; kill $sim; wait $sim
cat err.txt >&2; cat rec.jsonl
$S --addr $A --replay rec.jsonl 2>/dev/null & sim=$!; sleep 0.5; kill $sim
)sh");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out << r.err;
  EXPECT_EQ(lines[0], "status 0");
  EXPECT_NE(lines[1].find("\"format\":\"kolvi-recording\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"cmd\":12000"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("\"event\":\"gap\""), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("\"down_s\":"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("\"cause\":\"connection closed: "), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("\"cmd\":12000"), std::string::npos) << lines[5];
  EXPECT_NE(lines[7].find("telescope-sim: replay of rec.jsonl"), std::string::npos) << lines[7];
  EXPECT_NE(r.err.find("kolvi record: reconnecting: connection closed: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kolvi record: reconnected after "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("none dropped; 1 gap, the link down "), std::string::npos) << r.err;
}

// Each summary counts the gaps and the time down, as record's always did, and
// a run that ends while the link is being dialled again says so: here one drop
// and return, then a second drop that lasts to the end.
TEST(KolviReconnect, SummariesCountTheGapsAndSayWhenTheLinkIsDownAtTheEnd) {
  RunResult r = Script(13, R"sh(
for cmd in "watch" "watch --live" "record rec.jsonl"; do
  rm -f rec.jsonl
  $S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
  $K $cmd --addr $A > out.txt 2> err.txt & pid=$!
  for i in $(seq 100); do [ $(cat out.txt rec.jsonl 2>/dev/null | grep -c '"cmd":12000\|cmd=12000') -ge 1 ] && break; sleep 0.1; done
  kill $sim; wait $sim; sleep 0.5
  $S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!
  for i in $(seq 100); do grep -q "reconnected after" err.txt && break; sleep 0.1; done
  sleep 0.3; kill $sim; wait $sim
  for i in $(seq 100); do [ $(grep -c "reconnecting" err.txt) -ge 2 ] && break; sleep 0.1; done
  sleep 0.5; kill -INT $pid; wait $pid
  echo "$cmd: $(grep -o '; 1 gap, the link down [0-9.]* s in all; the link down at the end, for [0-9.]* s' err.txt)"
done
)sh");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
  const char* cmds[] = {"watch", "watch --live", "record rec.jsonl"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[i].starts_with(std::string(cmds[i]) + ": ; 1 gap, the link down "))
        << lines[i];
    // Down at the end for the half second or so before the signal.
    double downAtEnd = 0;
    size_t at = lines[i].find("at the end, for ");
    ASSERT_NE(at, std::string::npos) << lines[i];
    downAtEnd = std::stod(lines[i].substr(at + 16));
    EXPECT_GE(downAtEnd, 0.3) << lines[i];
  }
  // A run that ends with the link up says nothing of it.
  RunResult up = Script(13, R"sh(
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
$K watch --live --addr $A --count 2 > /dev/null 2> err.txt; kill $sim; cat err.txt
)sh");
  EXPECT_EQ(up.out.find("gap"), std::string::npos) << up.out;
  EXPECT_EQ(up.out.find("down"), std::string::npos) << up.out;
}

TEST(KolviReconnect, RecordWithNoReconnectIsCutShortByTheDropAndThenStatusIsOne) {
  RunResult r = Script(10, R"sh(
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
$K record --no-reconnect --addr $A rec.jsonl 2> err.txt & rec=$!; sleep 1
kill $sim; wait $rec; echo "status $?"; grep -c '"dir"' rec.jsonl; cat err.txt
)sh");
  EXPECT_NE(r.out.find("status 1\n2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stopped: the connection ended"), std::string::npos) << r.out;
}

// A client of the proxy stays connected while the proxy dials the telescope
// again: its second request, after the telescope's restart, is answered on the
// same connection, and the recording has the gap with the client's address.
TEST(KolviReconnect, ProxyDialsTheTelescopeAgainAndKeepsItsClient) {
  RunResult r = Script(6, R"sh(
$S --addr $A >/dev/null 2>&1 & sim=$!; sleep 0.5
$K record --addr $A --listen 127.0.34.7 rec.jsonl 2> proxy.txt & proxy=$!; sleep 0.5
mkfifo in; $K session --url "ws://127.0.34.7:9900/?client_id=s" < in > out.txt 2> session.txt & session=$!
exec 7> in
echo "CmdWideOpenCamera ReqOpenCamera '{\"rtspEncodeType\":1}'" >&7
for i in $(seq 50); do [ $(grep -c 'type=response' out.txt) -ge 1 ] && break; sleep 0.1; done
kill $sim; wait $sim; sleep 0.5
$S --addr $A >/dev/null 2>&1 7>&- & sim=$!  # the session's input must not stay open in it
for i in $(seq 100); do grep -q 'reconnected' proxy.txt && break; sleep 0.1; done
echo "CmdWideOpenCamera ReqOpenCamera '{\"rtspEncodeType\":1}'" >&7; exec 7>&-
wait $session; echo "session $?"; kill -INT $proxy; wait $proxy; echo "proxy $?"; kill $sim
grep -c 'type=response' out.txt; grep -c '"event":"gap"' rec.jsonl; grep '"event"' rec.jsonl
cat proxy.txt session.txt >&2
)sh");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  EXPECT_EQ(lines[0], "session 0");
  EXPECT_EQ(lines[1], "proxy 0");
  EXPECT_EQ(lines[2], "2");  // both requests answered
  EXPECT_EQ(lines[3], "1");
  EXPECT_NE(lines[4].find("\"client\":\"127.0.0.1:"), std::string::npos) << lines[4];
  EXPECT_NE(r.err.find(": reconnecting: connection closed: "), std::string::npos) << r.err;
}

// A telescope that stops answering without closing (here: the simulator stopped
// by SIGSTOP, its connections left open) is noticed 15 s after it was last heard
// by watch into a pipe, by record, and by the proxy for its client, whose own
// link to the proxy stays up. Each link pings after 5 s of silence, so it last
// heard the telescope at most 5 s before the stop: 10 to 15 s after it.
TEST(KolviReconnect, ASilentTelescopeIsNoticedAfterFifteenSeconds) {
  RunResult r = Script(8, R"sh(
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
$K watch --addr $A > watch.txt 2> watch.err & watch=$!
$K record --addr $A rec.jsonl 2> rec.err & rec=$!
$K record --addr $A --listen 127.0.34.9 proxy.jsonl 2> proxy.err & proxy=$!; sleep 0.5
$K watch --no-reconnect --url "ws://127.0.34.9:9900/?client_id=w" > client.txt 2> client.err & client=$!
for i in $(seq 50); do [ $(grep -c cmd= client.txt) -ge 2 ] && break; sleep 0.1; done
kill -STOP $sim; start=$(date +%s%N)
for i in $(seq 250); do
  [ $(cat watch.err rec.err proxy.err | grep -c 'reconnecting: connection closed: no answer from the telescope for 15 s') -ge 3 ] && break
  sleep 0.1
done
echo "noticed after $(( ($(date +%s%N) - start) / 1000000 )) ms"
kill -0 $client && echo "client still up"
kill -INT $watch $rec $proxy $client; kill -KILL $sim
cat watch.err rec.err proxy.err client.err >&2
)sh");
  int ms = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "noticed after %d ms", &ms), 1) << r.out << r.err;
  EXPECT_GE(ms, 9'500) << r.err;
  EXPECT_LE(ms, 16'500) << r.err;
  EXPECT_NE(r.out.find("client still up"), std::string::npos) << r.out << r.err;
}

// The README's long-running program: its subscription keeps receiving after the
// simulator's restart and learns of the gap; its events come in order.
TEST(KolviReconnect, TheReadmesAllNightProgramComesBack) {
  RunResult r = Script(11, R"sh(
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
)sh" ALL_NIGHT_PATH R"sh( "ws://$A:9900/?client_id=all-night" > out.txt & prog=$!
for i in $(seq 50); do [ $(grep -c '^packet' out.txt) -ge 2 ] && break; sleep 0.1; done
kill $sim; wait $sim; sleep 0.5
$S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!
for i in $(seq 100); do [ $(grep -c '^packet' out.txt) -ge 4 ] && break; sleep 0.1; done
kill $prog; kill $sim
echo "events:"; grep '^link' out.txt | sed 's/^link: reconnecting (ws dial .*/link: reconnecting (a try)/' | uniq
echo "packets:"; grep -v '^link' out.txt
)sh");
  // The events come on the client's thread and the packets on the program's, so
  // each is in order but not the two together; the failed tries between, one
  // event each, are as many as the back-off made.
  EXPECT_TRUE(
      r.out.starts_with("events:\n"
                        "link: connecting\n"
                        "link: connected\n"
                        "link: reconnecting (connection closed: "))
      << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with("link: connected\n"
                      "packets:\n"
                      "packet: cmd 12000\n"
                      "packet: cmd 15234\n"
                      "-- gap --\n"
                      "packet: cmd 12000\n"
                      "packet: cmd 15234\n"))
      << r.out << r.err;
  auto lines = Lines(r.out);
  EXPECT_LE(lines.size(), 12u) << r.out;  // at most one failed try's event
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

// The same while dialling again after a drop, into a simulator that stalls the
// upgrade; what was written is complete, so the status is 0.
TEST(KolviReconnect, ASignalWhileReconnectingEndsTheCommandAtOnce) {
  RunResult r = Script(12, R"sh(
for cmd in "watch" "watch --live" "record rec.jsonl"; do
  rm -f rec.jsonl
  $S --addr $A --scenario greet >/dev/null 2>&1 & sim=$!; sleep 0.5
  $K $cmd --addr $A > out.txt 2> err.txt & pid=$!
  # Connected once: the greeting's two packets are out (record's file has its header too).
  for i in $(seq 100); do [ $(cat out.txt rec.jsonl 2>/dev/null | grep -c cmd) -ge 2 ] && break; sleep 0.1; done
  kill $sim; wait $sim
  $S --addr $A --scenario handshake-stall >/dev/null 2>&1 & sim=$!; sleep 1.5
  start=$(date +%s%N); kill -INT $pid; wait $pid; status=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "$cmd: status $status, $( [ $ms -lt 2000 ] && echo prompt || echo "after $ms ms" )"
  kill $sim; wait $sim
done
)sh");
  EXPECT_EQ(r.out,
            "watch: status 0, prompt\n"
            "watch --live: status 0, prompt\n"
            "record rec.jsonl: status 0, prompt\n")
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

// A telescope that accepts each connection and drops it at once: such a
// connection counts as a failed try, so the waits between the dials grow (1, 2,
// 4 s after the 0.5 s of the first, each ±20 %) as after failed dials. Waits that
// start again from 0.5 s each time make some ten dials in 5 s. The direct reader
// of watch into a file, watch --live (the library's reconnecting client), record,
// and the recording proxy's dials for its client, each at a peer of its own.
TEST(KolviReconnect, APeerThatDropsEachConnectionAtOnceGetsGrowingWaits) {
  struct Case {
    const char* name;
    int host;
  };
  const Case cases[] = {{"watch", 40}, {"watch --live", 41}, {"record", 42}, {"proxy", 43}};
  std::vector<std::unique_ptr<WsAcceptLoop>> peers;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<WsAcceptLoop>(fmt::format("127.0.34.{}", c.host), 9900,
                                                   WsAcceptLoop::Then::Drop));
  }
  RunResult r = Script(40, R"sh(
B=127.0.34
$K watch --addr $B.40 > watch.txt 2>&1 & a=$!
$K watch --live --addr $B.41 > live.txt 2>&1 & b=$!
$K record --addr $B.42 rec.jsonl > record.txt 2>&1 & c=$!
$K record --addr $B.43 --listen $B.44 proxy.jsonl > proxy.txt 2>&1 & d=$!
# The watch behind the proxy ends if its first dial fails: it waits for the listen.
for i in $(seq 100); do grep -q "proxy on" proxy.txt && break; sleep 0.1; done
$K watch --url "ws://$B.44:9900/?client_id=w" > client.txt 2>&1 & e=$!
sleep 5
kill -INT $a $b $c $d $e; wait
)sh");
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto dials = peers[i]->Handshakes();
    ASSERT_GE(dials.size(), 2u) << r.out << r.err;
    EXPECT_LE(dials.size(), 4u) << "dials in 5 s";
    std::vector<long> waits;
    for (size_t j = 1; j < dials.size(); ++j) {
      waits.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(dials[j] - dials[j - 1]).count());
    }
    EXPECT_GE(waits[0], 700) << "the wait after the first drop";
    if (waits.size() >= 2) {
      EXPECT_GE(waits[1], waits[0] * 5 / 4) << "waits " << testing::PrintToString(waits);
    }
  }
}

}  // namespace
