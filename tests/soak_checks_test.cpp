// The soak client's judgements, fed made-up runs: the order and gaps of the
// numbered notifications, the simulator's fault lines read back, and the link's
// events matched with the faults. A judgement that is wrong either hides a fault
// of the library or fails a soak that went well.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "request_log.h"
#include "sequence_check.h"
#include "sim_log.h"
#include "timeline.h"

namespace {

using kolvi::transport::LinkState;
using soak::HalfOpenVerdict;
using soak::LinkMark;
using soak::SequenceCheck;
using soak::SimFault;

// A number taken, with gaps() just before and just after its Pop.
struct Took {
  int64_t n;
  uint64_t before, after;
};
// A number the full queue refused.
struct Dropped {
  int64_t n;
};
using Step = std::variant<Took, Dropped>;

// What the check made of the numbers: missing at gaps, refused by the queue,
// missing with neither, and repeated.
struct Missing {
  uint64_t atGaps, dropped, unexplained, repeated;
};

struct SequenceCase {
  const char* name;
  Missing expect;
  std::vector<Step> steps;
};

TEST(SoakSequence, MissingNumbersNeedAGapOrADrop) {
  const SequenceCase cases[] = {
      {"in order", {0, 0, 0, 0}, {Took{1, 0, 0}, Took{2, 0, 0}, Took{3, 0, 0}}},
      {"hole at a gap counted when the next is taken",
       {2, 0, 0, 0},
       {Took{1, 0, 0}, Took{2, 0, 0}, Took{5, 0, 1}}},
      {"hole at a gap counted as soon as the last before it was taken",
       {2, 0, 0, 0},
       {Took{1, 0, 0}, Took{2, 0, 1}, Took{5, 1, 1}}},
      {"hole with no gap", {0, 0, 2, 0}, {Took{1, 0, 0}, Took{2, 0, 0}, Took{5, 0, 0}}},
      {"a gap before the number ahead of the hole does not explain it",
       {0, 0, 2, 0},
       {Took{1, 0, 0}, Took{2, 1, 1}, Took{5, 1, 1}}},
      {"one gap explains one hole only",
       {1, 0, 1, 0},
       {Took{1, 0, 0}, Took{3, 0, 1}, Took{5, 1, 1}}},
      {"two gaps, two holes", {2, 0, 0, 0}, {Took{1, 0, 0}, Took{3, 0, 1}, Took{5, 1, 2}}},
      {"hole of refused numbers",
       {0, 2, 0, 0},
       {Dropped{3}, Dropped{4}, Took{1, 0, 0}, Took{2, 0, 0}, Took{5, 0, 0}}},
      {"hole partly refused, the rest unexplained",
       {0, 1, 1, 0},
       {Dropped{3}, Took{2, 0, 0}, Took{5, 0, 0}}},
      {"a gap with nothing lost", {0, 0, 0, 0}, {Took{1, 0, 0}, Took{2, 0, 1}, Took{3, 1, 1}}},
      {"a number again", {0, 0, 0, 1}, {Took{1, 0, 0}, Took{2, 0, 0}, Took{2, 0, 0}}},
      {"a number out of order, its hole judged from the highest",
       {2, 0, 0, 1},
       {Took{1, 0, 0}, Took{4, 0, 1}, Took{3, 1, 1}, Took{5, 1, 1}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceCheck check;
    for (const Step& s : c.steps) {
      if (auto* t = std::get_if<Took>(&s)) check.Took(t->n, t->before, t->after);
      if (auto* d = std::get_if<Dropped>(&s)) check.Dropped(d->n);
    }
    auto r = check.result();
    EXPECT_EQ(r.missingAtGaps, c.expect.atGaps);
    EXPECT_EQ(r.missingDropped, c.expect.dropped);
    EXPECT_EQ(r.unexplained, c.expect.unexplained);
    EXPECT_EQ(r.repeated, c.expect.repeated);
    EXPECT_EQ(r.problems.empty(), c.expect.unexplained == 0 && c.expect.repeated == 0);
  }
}

TEST(SoakSimLog, ReadsTheFaultsThatStartedAndTheirEnds) {
  const std::string log =
      "2026/01/02 03:04:05 fault plan: seed 7, 3 faults of reset,half-open,reboot, ...\n"
      "2026/01/02 03:04:05 fault plan: #1 at 1.000 s reset\n"
      "2026/01/02 03:04:05 fault plan: #2 at 2.500 s half-open for 16.000 s\n"
      "2026/01/02 03:04:06 fault: #1 reset at 1.001 s: 3 connections reset\n"
      "2026/01/02 03:04:06 fault: #1 reset ended at 1.001 s\n"
      "2026/01/02 03:04:06 seq: 127.0.0.1:5000 first 1 last 9 count 9\n"
      "2026/01/02 03:04:07 fault: #2 half-open at 2.502 s for 16.000 s: 3 connections held\n"
      "2026/01/02 03:04:23 fault: #2 half-open ended at 18.503 s\n"
      "2026/01/02 03:04:25 fault: #3 reboot at 20.000 s for 5.000 s: not listening, 3 control "
      "and 0 MJPEG connections closed\n"
      "2026/01/02 03:04:30 fault: #3 reboot: Address already in use; trying again\n";
  auto faults = soak::ParseSimLog(log);
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[0].kind, "reset");
  EXPECT_DOUBLE_EQ(faults[0].at, 1.001);
  EXPECT_DOUBLE_EQ(faults[0].span, 0);
  EXPECT_EQ(faults[1].number, 2u);
  EXPECT_EQ(faults[1].kind, "half-open");
  EXPECT_DOUBLE_EQ(faults[1].span, 16.0);
  ASSERT_TRUE(faults[1].ended);
  EXPECT_DOUBLE_EQ(faults[1].End(), 18.503);
  EXPECT_EQ(faults[2].kind, "reboot");
  EXPECT_FALSE(faults[2].ended);  // still rebooting when the log was read
  EXPECT_DOUBLE_EQ(faults[2].End(), 25.0);
}

// The link up from 0.5 s, and a drop at `dropAt` (if any) mended a second later.
std::vector<LinkMark> UpWithDropAt(double dropAt) {
  std::vector<LinkMark> marks{{0.0, LinkState::Connecting, false},
                              {0.5, LinkState::Connected, false}};
  if (dropAt > 0) {
    marks.push_back({dropAt, LinkState::Reconnecting, true});
    marks.push_back({dropAt + 1.0, LinkState::Connected, false});
  }
  return marks;
}

TEST(SoakTimeline, HalfOpenSpansNoticedOrRiddenOutByTheirLength) {
  constexpr double kDead = 15;
  struct Case {
    const char* name;
    double span, dropAt;  // dropAt 0: no drop
    HalfOpenVerdict::Seen seen;
    bool fine;
  };
  const Case cases[] = {
      {"long, noticed at the dead-link time", 18, 10 + 15.05, HalfOpenVerdict::Seen::Noticed, true},
      {"long, never noticed", 18, 0, HalfOpenVerdict::Seen::RiddenOut, false},
      {"long, noticed late", 18, 10 + 16.5, HalfOpenVerdict::Seen::Noticed, false},
      {"short, ridden out", 10, 0, HalfOpenVerdict::Seen::RiddenOut, true},
      {"short, dropped early", 10, 10 + 5, HalfOpenVerdict::Seen::Noticed, false},
      {"about the dead-link time, ridden out", 15.2, 0, HalfOpenVerdict::Seen::RiddenOut, true},
      {"about the dead-link time, noticed", 15.2, 10 + 15.0, HalfOpenVerdict::Seen::Noticed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SimFault> faults{{1, "half-open", 10.0, c.span, 10.0 + c.span}};
    auto v = soak::JudgeHalfOpens(faults, UpWithDropAt(c.dropAt), kDead, 100);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].seen, c.seen);
    EXPECT_EQ(v[0].problem.empty(), c.fine) << v[0].problem;
  }
  // A short span ridden out, and a reset soon after its end that drops the link
  // within the dead-link time of the span's start: the drop is the reset's.
  std::vector<SimFault> then{{1, "half-open", 10.0, 11, 21.0}, {2, "reset", 23.0, 0, 23.0}};
  auto afterReset = soak::JudgeHalfOpens(then, UpWithDropAt(23.0), kDead, 100);
  ASSERT_EQ(afterReset.size(), 1u);
  EXPECT_EQ(afterReset[0].seen, HalfOpenVerdict::Seen::RiddenOut);
  const SimFault* cause = soak::DropCause(then, 23.0, kDead);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind, "reset");

  // A span that starts while the link is down is not the link's to notice.
  std::vector<LinkMark> down{{0.0, LinkState::Connecting, false},
                             {0.5, LinkState::Connected, false},
                             {9.0, LinkState::Reconnecting, true},
                             {30.0, LinkState::Connected, false}};
  auto v = soak::JudgeHalfOpens({{1, "half-open", 10.0, 18, 28.0}}, down, kDead, 100);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].seen, HalfOpenVerdict::Seen::NotUp);
  EXPECT_TRUE(v[0].problem.empty());
  // One the run ended in before the link had to notice it is not judged; one
  // after the end is not there.
  std::vector<SimFault> late{{1, "half-open", 10.0, 18, 28.0}, {2, "half-open", 40.0, 18, 58.0}};
  v = soak::JudgeHalfOpens(late, UpWithDropAt(0), kDead, 20.0);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].seen, HalfOpenVerdict::Seen::Unfinished);
  EXPECT_TRUE(v[0].problem.empty());
}

TEST(SoakTimeline, DropsAndFailuresNeedAFaultOrATimeDown) {
  const std::vector<SimFault> faults{
      {1, "reset", 10.0, 0, 10.0}, {2, "delay", 20.0, 5, 25.0}, {3, "half-open", 40.0, 18, 58.0}};
  constexpr double kDead = 15;
  EXPECT_NE(soak::DropCause(faults, 10.02, kDead), nullptr);
  EXPECT_NE(soak::DropCause(faults, 55.0, kDead), nullptr);  // the half-open noticed
  EXPECT_EQ(soak::DropCause(faults, 21.0, kDead), nullptr);  // a delay drops nothing
  EXPECT_EQ(soak::DropCause(faults, 70.0, kDead), nullptr);  // no fault at all
  EXPECT_EQ(soak::DropCause(faults, 12.0, kDead), nullptr);  // too long after the reset

  // Up from 0.5 s, down from 10.0 s to 11.0 s.
  auto marks = UpWithDropAt(10.0);
  constexpr double kTimeout = 2;
  EXPECT_TRUE(
      soak::FailureExplained(0.1, 0.4, faults, marks, kTimeout));  // before the first connect
  EXPECT_TRUE(soak::FailureExplained(10.5, 10.6, faults, marks, kTimeout));  // while down
  EXPECT_TRUE(soak::FailureExplained(23.0, 25.0, faults, marks, kTimeout));  // in the delay
  // Just after the delay: a request still waiting from it took this one's answer.
  EXPECT_TRUE(soak::FailureExplained(26.3, 28.3, faults, marks, kTimeout));
  EXPECT_FALSE(soak::FailureExplained(27.5, 29.5, faults, marks, kTimeout));  // past that
  EXPECT_FALSE(soak::FailureExplained(30.0, 32.0, faults, marks, kTimeout));
  // Only a delay reaches past its span.
  EXPECT_FALSE(soak::FailureExplained(59.0, 61.0, faults, marks, kTimeout));
  marks.push_back({80.0, LinkState::Reconnecting, true});
  EXPECT_TRUE(soak::FailureExplained(85.0, 85.0, faults, marks, kTimeout));  // down till the end

  auto times = soak::Reconnects(marks);
  EXPECT_EQ(times.seconds, std::vector<double>{1.0});
  EXPECT_EQ(times.stillDown, 1u);
}

TEST(SoakRequests, EachRequestEndsOnceByItsDeadline) {
  soak::RequestLog log(12000, std::chrono::milliseconds(1000), true);
  auto a = log.Begin(), b = log.Begin(), c = log.Begin(), d = log.Begin();
  log.Replied(a, 12000);
  log.Replied(a, 12000);  // twice
  log.Replied(b, 12001);  // another command's reply
  log.Failed(c, kolvi::ErrorKind::None);
  log.Finish();
  log.Failed(d, kolvi::ErrorKind::Closed);  // after Finish: counted as never ended only
  auto counts = log.Counts();
  EXPECT_EQ(counts.made, 4u);
  EXPECT_EQ(counts.replied, 2u);
  EXPECT_EQ(counts.endedTwice, 1u);
  EXPECT_EQ(counts.wrongReply, 1u);
  EXPECT_EQ(counts.untyped, 1u);
  EXPECT_EQ(counts.neverEnded, 1u);
  EXPECT_EQ(counts.late, 0u);
  EXPECT_EQ(log.TakeFailures().size(), 1u);
  EXPECT_EQ(log.TakeFailures().size(), 0u);
}

}  // namespace
