// What the long-running commands say while the link to the telescope is down,
// one table of the causes against the commands: a closed port (the telescope's
// service refuses), a listener whose accept queue is full (the SYNs go
// unanswered, as on a network that is gone) and a telescope that stops answering
// (the simulator stopped). watch (its lines, --json's gap, --stats --json),
// record as a client and as a proxy, and kolvi ui's /api/state each tell the
// cause in its words and the time since the telescope was last heard. Each case
// runs one script against its own simulator in 127.74.0.0/16. Then, without a
// peer, how the lines are rationed and how --stats shows the link down.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kolvi/common/error.h"
#include "kolvi/transport/reconnecting_client.h"
#include "link_down.h"
#include "support/process.h"
#include "watch_stats.h"

namespace {

using testing_support::KolviPath;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SimulatorPath;

// Everything before the fault: the simulator on $A, and on it watch into a pipe,
// watch --stats --json, record, a recording proxy on $P with a watch as its
// client, and kolvi ui on $U; each started and heard from. `wait_for PATTERN FILES`
// waits (at most 30 s) until every file has a line that matches, else ends the
// script. `finish` signals all, then shows every file the checks read.
constexpr const char* kSetUp = R"sh(
finish() {
  kill -INT $p6; sleep 0.2; kill -INT $p1 $p2 $p3 $p4 $p5; wait $p1 $p2 $p3 $p4 $p5 $p6
  kill -CONT $sim 2>/dev/null; kill $sim ${full:-} 2>/dev/null; wait $sim 2>/dev/null
  for f in watch.out watch.err stats.out stats.err rec.err proxy.err state.json ui.out; do echo "== $f"; cat $f; echo; done
}
wait_for() { pat=$1; shift; for i in $(seq 300); do ok=1; for f in "$@"; do grep -q -- "$pat" "$f" 2>/dev/null || ok=0; done; [ $ok = 1 ] && return 0; sleep 0.1; done; echo "timed out waiting for $pat in $*"; finish; exit 1; }
start_sim() { $S --addr $A --scenario greet >sim.log 2>&1 & sim=$!; wait_for 'control ws' sim.log; }
start_sim
$K watch --json --addr $A > watch.out 2> watch.err & p1=$!
$K watch --stats --json --addr $A > stats.out 2> stats.err & p2=$!
$K record --addr $A rec.jsonl 2> rec.err & p3=$!
$K record --addr $A --listen $P proxy.jsonl 2> proxy.err & p4=$!
$K ui --addr $A --listen $U:8080 --timeout 3 > ui.out 2>&1 & p5=$!
wait_for 'proxy on' proxy.err  # a client's first connection must open, or it ends
$K watch --url "ws://$P:9900/?client_id=w" > client.out 2> client.err & p6=$!
wait_for '"cmd":12000' watch.out; wait_for 'cmd=12000' client.out; wait_for '"cmd":12000' rec.jsonl
wait_for 'serving' ui.out
wait_for '"commands":\[{' stats.out
url=$(grep -o 'http://[^ ]*/' ui.out | head -1)
state() { curl -s "${url}api/state" > state.json; }
ERRS="watch.err stats.err rec.err proxy.err"
)sh";

// The files of the script's output, by name.
std::map<std::string, std::string> Files(const std::string& out) {
  std::map<std::string, std::string> files;
  std::istringstream in(out);
  std::string* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      current = &files[line.substr(3)];
    } else if (current) {
      *current += line + "\n";
    }
  }
  return files;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Case {
  const char* name;
  int host;            // 127.74.{0,1,2}.host
  const char* fault;   // the script between the set-up and the tear-down
  const char* words;   // what the lines say of the cause
  const char* detail;  // what follows the words on the lines, a regex
  const char* json;    // the cause's name in JSON
  const char* never;   // the other cause's words, when this fault cannot show it
  bool back;           // the link comes back before the end: the gap lines
};

TEST(KolviLinkDown, EachCommandTellsWhyTheLinkIsDownAndHowLongNothingWasHeard) {
  const Case cases[] = {
      {"a closed port", 1, R"sh(
kill $sim; wait $sim
wait_for 'link down: refused' $ERRS; sleep 1.5; state
start_sim
wait_for 'reconnected after' $ERRS; wait_for 'event":"gap' watch.out
)sh",
       "refused by the telescope", R"( \(connection refused\), nothing heard for )", "refused",
       "no answer from the telescope", true},
      {"a full accept queue", 2, R"sh(
kill $sim; wait $sim
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 9900)); s.listen(0)
fill = []
for i in range(2):
    c = socket.socket(); c.setblocking(False); c.connect_ex((sys.argv[1], 9900)); fill.append(c)
time.sleep(300)' $A & full=$!
wait_for 'link down: no answer from the telescope' $ERRS; sleep 1.5; state
sleep 5
)sh",
       "no answer from the telescope", ", nothing heard for ", "no answer", nullptr, false},
      {"a telescope that stops answering", 3, R"sh(
kill -STOP $sim
wait_for 'link down: no answer from the telescope' $ERRS; sleep 1.5; state
kill -CONT $sim
wait_for 'reconnected after' $ERRS; wait_for 'event":"gap' watch.out
)sh",
       "no answer from the telescope", ", nothing heard for ", "no answer",
       "refused by the telescope", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = fmt::format(
        "set -um; cd \"$(mktemp -d)\"; K={}; S={}; A=127.74.0.{}; P=127.74.1.{}; U=127.74.2.{}; "
        "unset KOLVI_ADDR KOLVI_URL KOLVI_MAP\n{}{}finish\n",
        KolviPath(), SimulatorPath(), c.host, c.host, c.host, kSetUp, c.fault);
    RunResult r = RunCommand({"bash", "-c", script}, std::chrono::seconds(90));
    ASSERT_EQ(r.out.find("timed out"), std::string::npos) << r.out << r.err;
    auto files = Files(r.out);
    ASSERT_EQ(files.size(), 8u) << r.out << r.err;
    const std::string words = c.words;

    // The lines on standard error: the cause, its detail and the time.
    const std::regex line("link down: " + words + c.detail + R"([0-9]+\.[0-9] s; trying again)");
    for (const char* err : {"watch.err", "stats.err", "rec.err", "proxy.err"}) {
      SCOPED_TRACE(err);
      EXPECT_TRUE(std::regex_search(files[err], line)) << files[err];
      if (c.never) {
        EXPECT_EQ(files[err].find(c.never), std::string::npos) << files[err];
      }
    }
    EXPECT_NE(files["watch.err"].find("kolvi watch: link down: " + words), std::string::npos);
    EXPECT_NE(files["rec.err"].find("kolvi record: link down: " + words), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(files["proxy.err"], std::regex("client [0-9.:]+: link down: " + words)))
        << files["proxy.err"];
    // Rationed: not one line per try while the cause stays the same.
    EXPECT_LE(Count(files["watch.err"], "link down: " + words), 2) << files["watch.err"];

    // The page's state, and --stats' lines while the link is down.
    const std::string json = fmt::format("\"down\":\"{}\"", c.json);
    EXPECT_NE(files["state.json"].find(json), std::string::npos)
        << files["state.json"] << files["ui.out"];
    EXPECT_TRUE(std::regex_search(files["state.json"], std::regex(R"("sinceHeard":[0-9.]+)")))
        << files["state.json"];
    EXPECT_TRUE(
        std::regex_search(files["stats.out"], std::regex(json + R"(,"since_heard_s":[0-9.]+\})")))
        << files["stats.out"];

    if (!c.back) continue;
    // The gap's line keeps its fields and gains the cause and the silence, which
    // began before the drop was noticed: never shorter than the time down.
    std::smatch gap;
    ASSERT_TRUE(std::regex_search(
        files["watch.out"], gap,
        std::regex(R"(\{"event":"gap","time":"[^"]+","down_s":([0-9.]+),"cause":"[^"]+",)" + json +
                   R"(,"since_heard_s":([0-9.]+)\})")))
        << files["watch.out"];
    EXPECT_GE(std::stod(gap[2]), std::stod(gap[1])) << gap[0];
    for (const char* err : {"watch.err", "stats.err", "rec.err", "proxy.err"}) {
      EXPECT_NE(files[err].find("reconnected after "), std::string::npos) << err << files[err];
    }
  }
}

// The lines' rationing, by the events of one outage and the next: a line once
// the cause is known, none for each further try with the same cause, one when it
// (or the system's word for a refusal) changes and one every 10 s; and the
// silence measured from the last packet.
TEST(KolviLinkDown, TheLinesAreOneWhenTheCauseIsKnownOrChangesAndThenOneEveryTenSeconds) {
  using kolvi::transport::DownCause;
  using kolvi::transport::LinkEvent;
  using kolvi::transport::LinkState;
  using std::chrono::milliseconds;
  using Clock = kolvi_cli::DownTeller::Clock;
  struct Step {
    double at;  // seconds from the start
    LinkState state;
    DownCause down;
    double sinceHeard;
    const char* said;                               // the start of the line due, "" for none
    std::errc why = std::errc::connection_refused;  // a refusal's system error
  };
  const Step steps[] = {
      {0.0, LinkState::Connected, DownCause::None, 0, ""},
      {1.0, LinkState::Reconnecting, DownCause::None, 0.5, ""},  // the drop, not yet known
      {1.2, LinkState::Reconnecting, DownCause::Refused, 0.7,
       "refused by the telescope (connection reset by peer)", std::errc::connection_reset},
      {1.5, LinkState::Reconnecting, DownCause::Refused, 1.0,
       "refused by the telescope (connection refused)"},
      {2.5, LinkState::Reconnecting, DownCause::Refused, 2.0, ""},
      {10.0, LinkState::Reconnecting, DownCause::Refused, 9.5, ""},
      {11.6, LinkState::Reconnecting, DownCause::Refused, 11.1, "refused by the telescope"},
      {12.6, LinkState::Reconnecting, DownCause::NoAnswer, 12.1, "no answer from the telescope"},
      {13.6, LinkState::Reconnecting, DownCause::NoAnswer, 13.1, ""},
      {20.0, LinkState::Connected, DownCause::None, 0, ""},
      // The next outage: a dead link, told at its drop.
      {40.0, LinkState::Reconnecting, DownCause::NoAnswer, 15.0, "no answer from the telescope"},
      {41.0, LinkState::Reconnecting, DownCause::NoAnswer, 16.0, ""},
  };
  kolvi_cli::DownTeller teller;
  const Clock::time_point start = Clock::now();
  auto at = [&](double s) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("at {} s", s.at));
    LinkEvent e;
    e.state = s.state;
    e.down = s.down;
    e.sinceHeard = milliseconds(static_cast<int64_t>(s.sinceHeard * 1000));
    if (s.down == DownCause::Refused) {
      e.cause = kolvi::Error("dial", std::make_error_code(s.why));
    }
    std::string line = teller.Heard(e, at(s.at));
    if (*s.said == 0) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_TRUE(line.starts_with(s.said)) << line;
      EXPECT_NE(line.find(fmt::format(", nothing heard for {:.1f} s; trying again", s.sinceHeard)),
                std::string::npos)
          << line;
    }
    if (s.at == 20.0) {
      // Back: the outage's cause, and its silence from the last packet (0.5 s
      // before the drop at 1 s) to the return.
      EXPECT_STREQ(teller.CauseName(), "no answer");
      EXPECT_NEAR(teller.SinceHeardSeconds(at(25.0)), 19.5, 0.01);
    }
  }
  // While down: up to now, from the last packet 15 s before the drop at 40 s.
  EXPECT_NEAR(teller.SinceHeardSeconds(at(50.0)), 25.0, 0.01);
  EXPECT_EQ(teller.Cause(), DownCause::NoAnswer);
}

// --stats while the link is down: the table's head and the JSON line say why and
// for how long; while it is up, neither says anything of it.
TEST(KolviLinkDown, StatsTellTheLinkDownInTheTableAndInJson) {
  using kolvi::transport::DownCause;
  using Down = kolvi_cli::WatchStats::Down;
  struct View {
    bool terminal;
    std::optional<Down> down;
    const char* shown;  // "" when nothing of the link may show
  };
  const View views[] = {
      {true, Down{DownCause::NoAnswer, 23.4},
       "link down 23 s, no answer from the telescope; trying again"},
      {true, Down{DownCause::None, 2.0}, "link down 2 s; trying again"},
      {false, Down{DownCause::Refused, 4.31}, R"(],"down":"refused","since_heard_s":4.3})"},
      {true, std::nullopt, ""},
      {false, std::nullopt, ""},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.shown);
    auto start = std::chrono::steady_clock::now();
    kolvi_cli::WatchStats stats(v.terminal, start);
    stats.Count(12000, std::chrono::system_clock::now());
    std::string out = stats.Snapshot(start + std::chrono::seconds(1), v.down);
    if (*v.shown) {
      EXPECT_NE(out.find(v.shown), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("down"), std::string::npos) << out;
    }
  }
}

}  // namespace
