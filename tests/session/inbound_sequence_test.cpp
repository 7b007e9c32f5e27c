// The inbound sequence rules alone, without sockets: each case is a script
// of events (a message, the step after a delivery, a sequence reset, a new
// connection, a restart from the saved number) and what the rules answer.
#include "fix/session/inbound_sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fix {
namespace {

using Verdict = InboundSequence::Verdict;
using Clock = InboundSequence::Clock;
constexpr auto kPatience = std::chrono::seconds(30);

enum class Event {
  kMessage,  // seq, possDup, msgType
  kNext,     // what follows a delivery
  kReset,    // SequenceReset: seq is NewSeqNo, possDup means GapFill
  kReconnect,
  kRestart,  // a new process: the rules start empty from the last number saved
  kWait,     // seq seconds pass
};

struct Step {
  Event event;
  int64_t seq = 0;
  bool possDup = false;
  std::string msgType = "8";
  // What the rules answer.
  Verdict verdict = Verdict::kDeliver;
  bool handleNow = false;
  int64_t resendFrom = 0;
  int64_t resendTo = 0;
  int64_t heldOut = 0;   // kNext: the held number that comes out (0: none)
  int64_t last = 0;      // the session's InSeqNum afterwards
  bool refused = false;  // kMessage: one that gets a session Reject
};

struct Case {
  const char* name;
  int64_t start;  // InSeqNum before the first step
  std::vector<Step> steps;
};

Step msg(int64_t seq, Verdict v, int64_t last, int64_t from = 0, int64_t to = 0,
         std::string type = "8", bool possDup = false) {
  const bool ahead = InboundSequence::answeredAhead(type);
  return Step{.event = Event::kMessage,
              .seq = seq,
              .possDup = possDup,
              .msgType = std::move(type),
              .verdict = v,
              .handleNow = v == Verdict::kDeliver || (v == Verdict::kHold && ahead),
              .resendFrom = from,
              .resendTo = to,
              .last = last};
}
// A message that gets a session Reject: answered at once, numbered in turn.
Step refused(int64_t seq, Verdict v, int64_t last, int64_t from = 0, int64_t to = 0) {
  Step s = msg(seq, v, last, from, to);
  s.refused = true;
  s.handleNow = v == Verdict::kDeliver || v == Verdict::kHold;
  return s;
}
Step next(int64_t heldOut, int64_t last, int64_t from = 0, int64_t to = 0) {
  return Step{
      .event = Event::kNext, .resendFrom = from, .resendTo = to, .heldOut = heldOut, .last = last};
}
Step event(Event e, int64_t seq, int64_t last, bool flag = false) {
  return Step{.event = e, .seq = seq, .possDup = flag, .last = last};
}

const Case kCases[] = {
    {"in order", 0, {msg(1, Verdict::kDeliver, 1), msg(2, Verdict::kDeliver, 2), next(0, 2)}},
    {"a duplicate and a number too low",
     8,
     {msg(6, Verdict::kDuplicate, 8, 0, 0, "8", true), msg(6, Verdict::kTooLow, 8)}},
    {"a gap, filled by the resend, then the held messages in order",
     4,
     {msg(7, Verdict::kHold, 4, 5, 6), msg(8, Verdict::kHold, 4), msg(5, Verdict::kDeliver, 5),
      next(0, 5), msg(6, Verdict::kDeliver, 6), next(7, 7), next(8, 8), next(0, 8)}},
    {"link messages above a gap are handled at once, and skipped later",
     4,
     {msg(6, Verdict::kHold, 4, 5, 5, "1"), msg(5, Verdict::kDeliver, 5), next(6, 6), next(0, 6)}},
    {"a refused message is numbered like any other; above a gap it is answered at once",
     4,
     {refused(5, Verdict::kDeliver, 5), refused(7, Verdict::kHold, 5, 6, 6),
      msg(8, Verdict::kHold, 5), msg(6, Verdict::kDeliver, 6), next(7, 7), next(8, 8), next(0, 8)}},
    {"a gap fill covers the gap",
     4,
     {msg(9, Verdict::kHold, 4, 5, 8), event(Event::kReset, 9, 8, true), next(9, 9)}},
    {"a gap fill below the number expected changes nothing; a reset below is refused",
     10,
     {event(Event::kReset, 8, 10, true), event(Event::kReset, 5, 10)}},
    {"a second gap below the held messages is asked for once the first is filled",
     2,
     {msg(5, Verdict::kHold, 2, 3, 4), msg(9, Verdict::kHold, 2), msg(3, Verdict::kDeliver, 3),
      msg(4, Verdict::kDeliver, 4), next(5, 5), next(0, 5, 6, 8)}},
    {"one ResendRequest per gap until it has gone unanswered for a while",
     1,
     {msg(4, Verdict::kHold, 1, 2, 3), msg(5, Verdict::kHold, 1), event(Event::kWait, 31, 1),
      msg(6, Verdict::kHold, 1, 2, 3)}},
    // A gap left unfilled, the peer gone, the program restarted: the saved
    // number is still below the gap, so the new logon asks for all of it.
    {"gap, disconnect, restart",
     4,
     {msg(7, Verdict::kHold, 4, 5, 6), event(Event::kReconnect, 0, 4), event(Event::kRestart, 0, 4),
      msg(9, Verdict::kHold, 4, 5, 8, "A"), msg(5, Verdict::kDeliver, 5)}},
    {"gap, reconnect: what was held is asked for again, not handed over",
     4,
     {msg(7, Verdict::kHold, 4, 5, 6), event(Event::kReconnect, 0, 4),
      msg(10, Verdict::kHold, 4, 5, 9, "A"), msg(5, Verdict::kDeliver, 5), next(0, 5)}},
};

TEST(InboundSequenceTable, Scripts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InboundSequence rules(kPatience);
    int64_t last = c.start;
    Clock::time_point now{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      switch (s.event) {
        case Event::kMessage: {
          const auto d =
              rules.receive(last, s.seq, s.possDup, s.msgType, "8=FIX.4.4|...", now, s.refused);
          EXPECT_EQ(d.verdict, s.verdict);
          EXPECT_EQ(d.handleNow, s.handleNow);
          EXPECT_EQ(d.resendFrom, s.resendFrom);
          EXPECT_EQ(d.resendTo, s.resendTo);
          break;
        }
        case Event::kNext: {
          const auto n = rules.next(last, now);
          EXPECT_EQ(n.heldSeq.value_or(0), s.heldOut);
          EXPECT_EQ(n.resendFrom, s.resendFrom);
          EXPECT_EQ(n.resendTo, s.resendTo);
          break;
        }
        case Event::kReset:
          (void)rules.sequenceReset(last, s.seq, s.possDup);
          break;
        case Event::kReconnect:
          rules.clear();
          break;
        case Event::kRestart:
          rules = InboundSequence(kPatience);
          break;
        case Event::kWait:
          now += std::chrono::seconds(s.seq);
          break;
      }
      EXPECT_EQ(last, s.last);
    }
  }
}

TEST(InboundSequenceTable, HeldMessagesAreBounded) {
  InboundSequence rules(kPatience);
  int64_t last = 0;
  for (int64_t seq = 2; seq < 2 + static_cast<int64_t>(InboundSequence::kMaxHeld); ++seq) {
    EXPECT_FALSE(rules.receive(last, seq, false, "8", "m", {}).letGo);
  }
  const auto over = rules.receive(last, 2 + InboundSequence::kMaxHeld, false, "8", "m", {});
  EXPECT_TRUE(over.letGo);
  EXPECT_EQ(rules.held(), InboundSequence::kMaxHeld);
  // The number let go stays above the expected one: once the gap below is
  // filled and everything held has come out, the next message asks for it.
  EXPECT_EQ(rules.receive(last, 1, false, "8", "m", {}).verdict, Verdict::kDeliver);
  size_t out = 0;
  while (rules.next(last, {}).heldSeq) ++out;
  EXPECT_EQ(out, InboundSequence::kMaxHeld);
  const int64_t letGo = 2 + InboundSequence::kMaxHeld;
  EXPECT_EQ(last, letGo - 1);
  const auto after = rules.receive(last, letGo + 1, false, "8", "m", {});
  EXPECT_EQ(after.verdict, Verdict::kHold);
  EXPECT_EQ(after.resendFrom, letGo);
}

}  // namespace
}  // namespace fix
