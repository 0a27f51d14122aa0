// soak-client: a long-running user of the library against a flaky telescope
// (telescope-sim --faults). It holds one ReconnectingClient with the default
// options, one subscription to the numbered notifications, and makes requests
// from two threads (one blocking, one with SendAsync) for the whole run; then it
// prints one JSON line of figures and checks on standard output, a line for each
// violation on standard error, and exits 1 if there was any.
//
//   soak-client --url URL --duration S [--sim-log FILE --sim-start EPOCH]
//
// With the simulator's log and the time it started listening (seconds since the
// epoch, as its first line was read), the client's events are put on the
// simulator's clock: each half-open span is matched with the drop that noticed
// it, and each drop and failed request with the fault behind it.
// Its link events go to standard error as they happen.

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "failure_judge.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/reconnecting_client.h"
#include "request_log.h"
#include "sequence_check.h"
#include "sim_log.h"
#include "timeline.h"

namespace {

using namespace std::chrono_literals;
using kolvi::transport::LinkEvent;
using kolvi::transport::LinkState;
using kolvi::transport::Packet;
using kolvi::transport::ReconnectOptions;
using soak::Clock;

constexpr const char* kUsage =
    "usage: soak-client --url URL --duration SECONDS [--sim-log FILE --sim-start EPOCH]\n";

constexpr uint32_t kNumbered = 19900;  // the fault mode's numbered notifications
constexpr uint32_t kRequestCmd = 12000;
constexpr uint32_t kRequestModule = 2;
constexpr auto kRequestEvery = 200ms;  // on each of the two threads, half a period apart
constexpr auto kTimeout = 2s;
// A request's end may come this much past its time-out: the link's timer, the
// thread hand-over and a loaded machine.
constexpr auto kSlack = 250ms;
constexpr size_t kQueueCapacity = 4096;

std::string Json(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The simulator's clock: seconds from the moment it listened, from a steady
// time of this process.
struct SimClock {
  Clock::time_point steady0 = Clock::now();
  double offset = 0;  // the simulator's time at steady0

  double At(Clock::time_point t) const {
    return offset + std::chrono::duration<double>(t - steady0).count();
  }
};

double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The longest time with nothing received and no event.
class Stalls {
 public:
  explicit Stalls(Clock::time_point start) : last_(start) {}
  void Touch() {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (now - last_ > longest_) {
      longest_ = now - last_;
      longestEnd_ = now;
    }
    last_ = now;
  }
  std::pair<Clock::duration, Clock::time_point> Longest() const {
    std::lock_guard lock(mu_);
    return {longest_, longestEnd_};
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point last_;
  Clock::duration longest_{0};
  Clock::time_point longestEnd_;
};

// The number of a numbered notification, or nothing.
std::optional<int64_t> NumberOf(const Packet& p) {
  if (p->type() != kolvi::transport::MsgNotification) return std::nullopt;
  ComResWithInt m;
  std::string_view data = kolvi::transport::PacketData(p);
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size())) || m.value() <= 0) {
    return std::nullopt;
  }
  return m.value();
}

struct Options {
  std::string url;
  double duration = 0;
  std::string simLog;
  std::optional<double> simStart;
};

bool ParseNumber(std::string_view text, double& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    if (arg == "--url") {
      o.url = value;
    } else if (arg == "--duration") {
      if (!ParseNumber(value, o.duration) || o.duration <= 0) return std::nullopt;
    } else if (arg == "--sim-log") {
      o.simLog = value;
    } else if (arg == "--sim-start") {
      double t = 0;
      if (!ParseNumber(value, t) || t <= 0) return std::nullopt;
      o.simStart = t;
    } else {
      return std::nullopt;
    }
  }
  if (o.url.empty() || o.duration <= 0 || o.simLog.empty() != !o.simStart) return std::nullopt;
  return o;
}

// Waits for SIGINT or SIGTERM at most `seconds`; they are blocked on every thread.
void WaitForEnd(const sigset_t& signals, double seconds) {
  auto until = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(s.count()),
                static_cast<long>(std::chrono::nanoseconds(left - s).count())};
    if (sigtimedwait(&signals, nullptr, &ts) > 0) return;
  }
}

// "count":N,"median_ms":M,"worst_ms":W.
std::string Spread(const std::vector<double>& seconds) {
  double worst = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
  return fmt::format("\"count\":{},\"median_ms\":{:.0f},\"worst_ms\":{:.0f}", seconds.size(),
                     soak::Median(seconds) * 1000, worst * 1000);
}

int Run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto parsed = Parse(argc, argv);
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Options& opt = *parsed;

  // SIGINT and SIGTERM end the run early, with its report: blocked here, before
  // any thread starts, and waited for by the main thread.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  SimClock clock;
  clock.offset = opt.simStart ? EpochNow() - *opt.simStart : 0;
  const ReconnectOptions reconnect;  // the defaults, as a program that runs for hours has them
  const double deadLink = std::chrono::duration<double>(reconnect.client.deadLinkTimeout).count();
  const auto stallBound = reconnect.client.deadLinkTimeout + reconnect.maxBackoff;

  soak::RequestLog requests(kRequestCmd, kTimeout + kSlack, !opt.simLog.empty());
  soak::SequenceCheck sequence;
  Stalls stalls(Clock::now());
  std::mutex marksMu;
  std::vector<soak::LinkMark> marks;
  uint64_t dropsSeen = 0;
  uint64_t connects = 0;

  auto onEvent = [&](const LinkEvent& e) {
    stalls.Touch();
    double at = clock.At(Clock::now());
    bool drop = false;
    {
      std::lock_guard lock(marksMu);
      drop = e.state == LinkState::Reconnecting && e.drops > dropsSeen;
      dropsSeen = e.drops;
      if (e.state == LinkState::Connected) ++connects;
      marks.push_back({at, e.state, drop});
    }
    std::string line =
        fmt::format("soak: {:.3f} s {}", at, kolvi::transport::LinkStateName(e.state));
    if (drop) line += fmt::format(" (drop {})", e.drops);
    if (e.state == LinkState::Connected && e.downFor.count() > 0) {
      line += fmt::format(" (down {} ms, {} tries)", e.downFor.count(), e.attempt);
    }
    if (e.cause) line += ": " + e.cause->message();
    std::fprintf(stderr, "%s\n", line.c_str());
  };

  kolvi::transport::ReconnectingClient client("soak", 1, opt.url, reconnect, onEvent);
  auto queue = client.Subscribe({.cmds = {{kNumbered, kNumbered}},
                                 .capacity = kQueueCapacity,
                                 .onDrop = [&](const Packet& p) {
                                   if (auto n = NumberOf(p)) sequence.Dropped(*n);
                                 }});
  client.Start();

  std::jthread consumer([&] {
    while (true) {
      uint64_t before = queue->gaps();
      auto p = queue->PopFor(100ms);
      if (!p) {
        if (queue->closed() && queue->size() == 0) return;
        continue;
      }
      uint64_t after = queue->gaps();
      stalls.Touch();
      if (auto n = NumberOf(*p)) {
        sequence.Took(*n, before, after);
      } else {
        sequence.Undecodable();
      }
    }
  });

  // A blocking Send that waits for the link when it is down.
  std::jthread blocking([&](const std::stop_token& stop) {
    auto next = Clock::now();
    while (!stop.stop_requested()) {
      uint64_t id = requests.Begin();
      auto r = client.Send(kRequestModule, kRequestCmd, "", kTimeout);
      if (r) {
        stalls.Touch();
        requests.Replied(id, (*r)->cmd());
      } else {
        requests.Failed(id, r.error().kind());
      }
      next += kRequestEvery;
      auto now = Clock::now();
      if (next < now) next = now;  // a request that took long is not caught up with
      std::this_thread::sleep_until(next);
    }
  });

  // SendAsync, which fails at once while the link is down: its reply callback
  // must come exactly once when the request was queued, and never when it was not.
  std::jthread async([&](const std::stop_token& stop) {
    std::this_thread::sleep_for(kRequestEvery / 2);
    auto next = Clock::now();
    while (!stop.stop_requested()) {
      uint64_t id = requests.Begin();
      auto queued =
          client.SendAsync(kRequestModule, kRequestCmd, "", kTimeout,
                           [&requests, &stalls, id](std::expected<Packet, kolvi::Error> r) {
                             if (r) {
                               stalls.Touch();
                               requests.Replied(id, (*r)->cmd());
                             } else {
                               requests.Failed(id, r.error().kind());
                             }
                           });
      if (!queued) requests.Failed(id, queued.error().kind());
      next += kRequestEvery;
      std::this_thread::sleep_until(next);
    }
  });

  // Failed requests are judged against the simulator's faults a second after
  // they end.
  std::optional<soak::FailureJudge> judge;
  if (!opt.simLog.empty()) {
    judge.emplace(opt.simLog, std::chrono::duration<double>(kTimeout).count());
  }
  auto judgeFailures = [&](double upTo) {
    judge->Poll();
    for (const soak::RequestFailure& f : requests.TakeFailures()) {
      judge->Add(clock.At(f.start), clock.At(f.end), f.kind);
    }
    std::vector<soak::LinkMark> copy;
    {
      std::lock_guard lock(marksMu);
      copy = marks;
    }
    judge->Judge(upTo, copy);
  };
  std::jthread judging;
  if (judge) {
    judging = std::jthread([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(500ms);
        judgeFailures(clock.At(Clock::now()) - 1.0);
      }
    });
  }

  const auto started = Clock::now();
  WaitForEnd(endSignals, opt.duration);
  blocking.request_stop();
  async.request_stop();
  blocking.join();
  async.join();
  const auto stopped = Clock::now();
  // The last async requests end within their time-out.
  while (requests.Open() > 0 && Clock::now() < stopped + kTimeout + kSlack) {
    std::this_thread::sleep_for(10ms);
  }
  stalls.Touch();
  const double endAt = clock.At(Clock::now());
  requests.Finish();
  client.Close();
  consumer.join();  // it takes what is left, then sees the queue closed
  const uint64_t gaps = queue->gaps();
  const uint64_t queueDropped = queue->dropped();

  if (judging.joinable()) {
    judging.request_stop();
    judging.join();
  }
  if (judge) judgeFailures(std::numeric_limits<double>::infinity());
  const bool onSimClock = judge && judge->ok();
  const std::vector<soak::SimFault> faults =
      onSimClock ? judge->Faults() : std::vector<soak::SimFault>{};

  std::vector<std::string> violations;
  auto check = [&](bool ok, std::string what) {
    if (!ok) violations.push_back(std::move(what));
    return ok;
  };
  std::map<std::string, std::string> checks;
  auto verdict = [&](const std::string& name, size_t before) {
    checks[name] = violations.size() == before ? "ok" : "failed";
  };

  // Requests.
  auto rc = requests.Counts();
  size_t v0 = violations.size();
  check(rc.replied > 0, "no request was ever answered");
  check(rc.endedTwice == 0, fmt::format("{} request ends came more than once", rc.endedTwice));
  check(rc.neverEnded == 0, fmt::format("{} requests never ended", rc.neverEnded));
  check(rc.late == 0, fmt::format("{} requests ended past their deadline ({} ms + {} ms); slowest "
                                  "{} ms",
                                  rc.late, std::chrono::milliseconds(kTimeout).count(),
                                  kSlack.count(), rc.slowest.count()));
  check(rc.wrongReply == 0, fmt::format("{} replies of another command", rc.wrongReply));
  check(rc.untyped == 0, fmt::format("{} failures without a kind", rc.untyped));
  verdict("requests", v0);

  uint64_t unexplainedFailures = 0;
  std::vector<soak::LinkMark> timeline;
  {
    std::lock_guard lock(marksMu);
    timeline = marks;
  }
  const uint64_t drops = dropsSeen;
  if (onSimClock) {
    v0 = violations.size();
    unexplainedFailures = judge->Unexplained();
    for (const std::string& p : judge->Problems()) violations.push_back(p);
    if (unexplainedFailures > judge->Problems().size()) {
      violations.push_back(
          fmt::format("{} more such failures", unexplainedFailures - judge->Problems().size()));
    }
    verdict("request_failures", v0);
  } else {
    checks["request_failures"] = "not checked (no simulator log)";
  }

  // Numbered notifications.
  auto seq = sequence.result();
  v0 = violations.size();
  check(seq.received > 0, "no numbered notification arrived");
  check(seq.repeated == 0, fmt::format("{} numbers came again or out of order", seq.repeated));
  check(seq.unexplained == 0,
        fmt::format("{} numbers missing with neither a gap nor a drop", seq.unexplained));
  check(seq.undecodable == 0, fmt::format("{} numbered packets without a number", seq.undecodable));
  check(seq.dropsSeen == queueDropped,
        fmt::format("dropped() says {} but the drop observer heard of {}", queueDropped,
                    seq.dropsSeen));
  for (const std::string& p : seq.problems) violations.push_back(p);
  verdict("notifications", v0);

  // The link: a gap for each drop, and a fault behind each. The subscription
  // counts a gap for every end of a connection that Close did not make, the last
  // one too when no connection came after it; the queue is drained by now.
  auto times = soak::Reconnects(timeline);
  v0 = violations.size();
  check(connects > 0, "never connected");
  check(gaps == drops, fmt::format("the subscription counted {} gaps for {} drops", gaps, drops));
  std::map<std::string, uint64_t> dropCauses;
  uint64_t unexplainedDrops = 0;
  if (onSimClock) {
    for (const soak::LinkMark& m : timeline) {
      if (!m.drop) continue;
      if (const soak::SimFault* f = soak::DropCause(faults, m.at, deadLink)) {
        ++dropCauses[f->kind];
      } else {
        ++unexplainedDrops;
        violations.push_back(fmt::format("the link dropped at {:.3f} s with no fault", m.at));
      }
    }
  }
  verdict("link", v0);

  // Stalls.
  auto [longest, longestEnd] = stalls.Longest();
  v0 = violations.size();
  auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  check(longest <= stallBound,
        fmt::format("nothing received and no event for {} ms up to {:.3f} s (bound {} ms)",
                    longestMs.count(), clock.At(longestEnd),
                    std::chrono::milliseconds(stallBound).count()));
  verdict("stalls", v0);

  // Half-open links.
  std::string halfOpens;
  std::vector<double> noticed;
  unsigned riddenOut = 0, notUp = 0, unfinished = 0;
  if (onSimClock) {
    v0 = violations.size();
    for (const auto& h : soak::JudgeHalfOpens(faults, timeline, deadLink, endAt)) {
      const char* seen = "not_up";
      switch (h.seen) {
        case soak::HalfOpenVerdict::Seen::Noticed:
          seen = "noticed";
          noticed.push_back(h.noticedAfter);
          break;
        case soak::HalfOpenVerdict::Seen::RiddenOut:
          seen = "ridden_out";
          ++riddenOut;
          break;
        case soak::HalfOpenVerdict::Seen::NotUp: ++notUp; break;
        case soak::HalfOpenVerdict::Seen::Unfinished:
          seen = "unfinished";
          ++unfinished;
          break;
      }
      if (!halfOpens.empty()) halfOpens += ',';
      halfOpens += fmt::format("{{\"fault\":{},\"at_s\":{:.3f},\"span_s\":{:.3f},\"seen\":\"{}\"",
                               h.fault, h.at, h.span, seen);
      if (h.seen == soak::HalfOpenVerdict::Seen::Noticed) {
        halfOpens += fmt::format(",\"after_ms\":{:.0f}", h.noticedAfter * 1000);
      }
      halfOpens += '}';
      if (!h.problem.empty()) violations.push_back(h.problem);
    }
    verdict("half_open", v0);
    if (checks["half_open"] == "ok" && noticed.empty() && riddenOut == 0) {
      checks["half_open"] = "not exercised (no half-open span met with the link up)";
    }
  } else {
    checks["half_open"] = "not checked (no simulator log)";
  }

  // The faults the run went through, by kind.
  std::map<std::string, unsigned> faultsSeen;
  for (const soak::SimFault& f : faults) {
    if (f.at <= endAt) ++faultsSeen[f.kind];
  }

  auto object = [](const auto& map) {
    std::string s = "{";
    for (const auto& [k, v] : map) {
      if (s.size() > 1) s += ',';
      s += Json(k) + ":" + fmt::format("{}", v);
    }
    return s + "}";
  };
  std::map<std::string, uint64_t> byKind;
  for (const auto& [k, n] : rc.byKind) byKind[soak::ErrorKindName(k)] = n;
  std::map<std::string, std::string> checksJson;
  for (const auto& [k, v] : checks) checksJson[k] = Json(v);

  std::string json = fmt::format(
      "{{\"duration_s\":{:.3f},\"sim_clock\":{},"
      "\"requests\":{{\"made\":{},\"replied\":{},\"failed\":{},\"by_kind\":{},\"ended_twice\":{},"
      "\"never_ended\":{},\"late\":{},\"slowest_ms\":{},\"wrong_reply\":{},\"untyped\":{},"
      "\"unexplained_failures\":{}}},"
      "\"notifications\":{{\"received\":{},\"first\":{},\"last\":{},\"holes\":{},\"missing\":{},"
      "\"missing_at_gaps\":{},\"missing_dropped\":{},\"dropped\":{},\"repeated\":{},"
      "\"unexplained\":{}}},"
      "\"link\":{{\"connects\":{},\"drops\":{},\"gaps\":{},\"reconnect\":{{{},\"still_down\":{}}},"
      "\"drops_by_fault\":{},\"unexplained_drops\":{}}},"
      "\"half_open\":{{\"notice\":{{{}}},\"ridden_out\":{},\"not_up\":{},\"unfinished\":{},"
      "\"each\":[{}]}},"
      "\"stall\":{{\"longest_ms\":{},\"ended_at_s\":{:.3f},\"bound_ms\":{}}},"
      "\"faults_seen\":{},\"checks\":{},\"violations\":{}}}",
      std::chrono::duration<double>(stopped - started).count(), onSimClock, rc.made, rc.replied,
      rc.failed, object(byKind), rc.endedTwice, rc.neverEnded, rc.late, rc.slowest.count(),
      rc.wrongReply, rc.untyped, unexplainedFailures, seq.received, seq.first, seq.last, seq.holes,
      seq.missing, seq.missingAtGaps, seq.missingDropped, queueDropped, seq.repeated,
      seq.unexplained, connects, drops, gaps, Spread(times.seconds), times.stillDown,
      object(dropCauses), unexplainedDrops, Spread(noticed), riddenOut, notUp, unfinished,
      halfOpens, longestMs.count(), clock.At(longestEnd),
      std::chrono::milliseconds(stallBound).count(), object(faultsSeen), object(checksJson),
      violations.size());
  std::printf("%s\n", json.c_str());
  std::fflush(stdout);

  // The same, short, for a person.
  std::string kinds;
  for (const auto& [k, n] : byKind) {
    kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", k, n);
  }
  double worstReconnect =
      times.seconds.empty() ? 0 : *std::max_element(times.seconds.begin(), times.seconds.end());
  double worstNotice = noticed.empty() ? 0 : *std::max_element(noticed.begin(), noticed.end());
  std::string faultList;
  for (const auto& [k, n] : faultsSeen) {
    faultList += fmt::format("{}{} {}", faultList.empty() ? "" : ", ", k, n);
  }
  std::string checkList;
  for (const auto& [k, v] : checks) {
    checkList += fmt::format("{}{} {}", checkList.empty() ? "" : "; ", k, v);
  }
  fmt::print(stderr, "soak: summary: faults met: {}\n",
             faultList.empty() ? "none known" : faultList);
  fmt::print(stderr,
             "soak: summary: requests: {} made, {} replied, {} failed ({}); ended twice {}, never "
             "{}, past the deadline {}, slowest {} ms\n",
             rc.made, rc.replied, rc.failed, kinds.empty() ? "none" : kinds, rc.endedTwice,
             rc.neverEnded, rc.late, rc.slowest.count());
  fmt::print(stderr,
             "soak: summary: notifications: {} received, {} missing at {} gaps, {} refused by the "
             "full queue, {} unexplained, {} repeated\n",
             seq.received, seq.missingAtGaps, seq.gapsWithHoles, seq.missingDropped,
             seq.unexplained, seq.repeated);
  fmt::print(stderr,
             "soak: summary: link: {} drops, reconnect median {:.0f} ms, worst {:.0f} ms ({} still "
             "down at the end)\n",
             drops, soak::Median(times.seconds) * 1000, worstReconnect * 1000, times.stillDown);
  fmt::print(stderr,
             "soak: summary: half-open: {} noticed, median {:.0f} ms, worst {:.0f} ms after the "
             "span began; {} ridden out, {} met while down, {} cut short by the end\n",
             noticed.size(), soak::Median(noticed) * 1000, worstNotice * 1000, riddenOut, notUp,
             unfinished);
  fmt::print(stderr, "soak: summary: longest stall {} ms (bound {} ms)\n", longestMs.count(),
             std::chrono::milliseconds(stallBound).count());
  fmt::print(stderr, "soak: summary: checks: {}\n", checkList);
  for (const std::string& v : violations) std::fprintf(stderr, "soak: violation: %s\n", v.c_str());
  if (judge && !judge->ok()) {
    std::fprintf(stderr, "soak: cannot read the simulator's log %s\n", opt.simLog.c_str());
    return 1;
  }
  return violations.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The library returns its errors; what throws is the standard library's own
  // failures (a thread or memory it cannot get): said, not left to abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak-client: %s\n", e.what());
    return 1;
  }
}
