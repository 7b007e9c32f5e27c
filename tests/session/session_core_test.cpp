// The session core alone, without sockets: each case is a script of what
// the session feeds it (messages, the step after a delivery, a failed
// ResendRequest, the time passing, SequenceResets, hand-overs, resets,
// logons) and the core's answer to each, written out as one line, with the
// inbound numbers afterwards (handled in order, handed over).
#include "fix/session/session_core.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fix/base/clock.h"

namespace fix {
namespace {

using Verdict = InboundSequence::Verdict;
using Clock = SessionCore::Clock;
// Both edges of this limit are pinned by the ResendRequests table: after a wait of exactly 30 s
// the next held message asks for nothing, and one second later it asks again. The kWait amounts of
// 30, 1 and 31 in the cases depend on this value and have to move with it.
constexpr auto kPatience = std::chrono::seconds(30);

// Each value selects one branch of run(), which reads only the Step fields named beside it here. A
// new operation needs a branch there and, unless its answer is empty, a written form for what the
// core returns.
enum class Op {
  kLoad,           // a: the number the sequence file holds
  kMessage,        // a: MsgSeqNum; type; flag: PossDupFlag; refused
  kDrain,          // next() until nothing more comes out
  kResendFailed,   // a: the EndSeqNo of the request that could not be written
  kWait,           // a: seconds pass
  kSequenceReset,  // a: NewSeqNo; flag: GapFill
  kHandedOver,
  kNotHandedOver,
  kReset,          // the numbers start again
  kLogonAnswered,  // flag: the peer reset; ourReset
  kLoggedOn,       // flag: the peer reset
  kStep,           // as kMessage, through step(); b: a gap fill's NewSeqNo (0: none)
};

// One row of a script: the call to make, the answer expected as text, and the two inbound numbers
// expected afterwards. The builders below use designated initializers, which C++ accepts only in
// declaration order, so moving a field here means moving it in the builders too.
struct Step {
  Op op;
  int64_t a = 0;
  int64_t b = 0;
  // The default stands for an ordinary message: above a gap it is held until its turn, while "0"
  // and "A" are held and also handled at once, which describe() writes as ", now".
  std::string type = "8";
  bool flag = false;
  bool refused = false;
  // With flag also set, this makes logonAnswered() return nothing instead of an Abandoned, so the
  // same lost messages are not reported a second time.
  bool ourReset = false;  // kLogonAnswered: our reset noted what it abandons
  // The core's answer, as describe() writes it, and the numbers after.
  std::string answer;
  // The last number handled in order, so the one expected next is this plus 1. It is checked after
  // every step, also after those that have no answer text.
  int64_t in = 0;
  // Trails the number above until a hand-over: after load(4) and deliveries of 5 and 6 the pair is
  // 6 and 4, and kHandedOver makes it 6 and 6.
  int64_t handedOver = 0;
};

// A script that runs on a core of its own, so nothing a case holds or awaits reaches the next one.
// The name is what a failure shows, through SCOPED_TRACE.
struct Case {
  const char* name;
  std::vector<Step> steps;
  // Zero leaves requests uncut: with it a gap of 5 to 8 is asked for as 5..8 in one go. It comes
  // after the steps so that most cases can leave it out.
  int64_t resendChunk = 0;  // the most numbers one ResendRequest asks for
};

// Each message's bytes are "m" and its number, so a held one is known by
// what comes out.
std::string bytesOf(int64_t seq) { return fmt::format("m{}", seq); }

// Turns a decision into the line the tables compare. Three of the verdicts return at once; only a
// hold goes on to the additions below, whose order (now, ask, let go) is part of the expected
// text.
std::string describe(const SessionCore::Decision& d) {
  std::string out;
  switch (d.verdict) {
    case Verdict::kDeliver:
      return "deliver";
    case Verdict::kDuplicate:
      return "duplicate";
    case Verdict::kTooLow:
      return fmt::format("too low: expected {}, got {}", d.expected, d.received);
    case Verdict::kHold:
      out = fmt::format("hold, expected {}", d.expected);
      break;
  }
  if (d.handleNow) out += ", now";
  // Message numbers start at 1, so a resendFrom of 0 is free to mean that nothing is to be asked
  // for.
  if (d.resendFrom != 0) out += fmt::format(", ask {}..{}", d.resendFrom, d.resendTo);
  if (d.letGo) out += ", let go";
  return out;
}

// A count of 0 leaves out the range, as there is no first and last number to name. Otherwise both
// ends are included: with 4 handed over and 6 received, the text is "abandons 2 (5 to 6)".
std::string describe(const SessionCore::Abandoned& a) {
  if (a.count == 0) return "abandons 0";
  return fmt::format("abandons {} ({} to {})", a.count, a.from, a.to);
}

// Every held message now in turn, then what is still to ask for.
std::string drain(SessionCore& core, Clock::time_point now) {
  // Calls next() until it has no held message to give. Each one given moves the inbound number by
  // one, so draining 7 and 8 after number 6 leaves it at 8. A request for a further gap, or for
  // the next part of this one, is read from the answer that ends the loop.
  std::vector<std::string> out;
  for (;;) {
    const SessionCore::Next n = core.next(now);
    // A message handled when it arrived above the gap still comes up here, because its number has
    // to be passed over in turn. It is written as "6 handled" without its bytes, so that a second
    // handling would show up as "6 m6".
    if (n.heldSeq) {
      out.push_back(n.handled ? fmt::format("{} handled", *n.heldSeq)
                              : fmt::format("{} {}", *n.heldSeq, n.msg));
      // Back for the next held message; only an answer without one can reach the request below and
      // the break.
      continue;
    }
    if (n.resendFrom != 0) {
      out.push_back(
          fmt::format("ask {}..{}{}", n.resendFrom, n.resendTo, n.nextPart ? " (next part)" : ""));
    }
    break;
  }
  // An empty list is written as a word, so that a drain that gives nothing cannot be mistaken for
  // a step that has no answer.
  return out.empty() ? "none" : fmt::format("{}", fmt::join(out, ", "));
}

// Makes the one call a step stands for and writes its result as text. The time is passed by
// reference because kWait moves it for all the later steps of the case. Operations without a
// result give an empty string, which matches the default answer in Step.
std::string run(SessionCore& core, const Step& s, Clock::time_point& now) {
  switch (s.op) {
    case Op::kLoad:
      // The first argument is our outbound number, which these tables don't look at; the second is
      // the inbound one. OutboundNumber shows the same order with load(41, 17).
      core.load(0, s.a);
      return "";
    case Op::kMessage: {
      // This string ends with the block, yet a later drain() expects the same bytes back, so the
      // core has to keep its own copy of a message it holds.
      const std::string bytes = bytesOf(s.a);
      return describe(core.receive(SessionCore::Message{.msgSeqNum = s.a,
                                                        .possDup = s.flag,
                                                        .msgType = s.type,
                                                        .bytes = bytes,
                                                        .refused = s.refused},
                                   now));
    }
    case Op::kStep: {
      const std::string bytes = bytesOf(s.a);
      // A NewSeqNo in b is what makes the message a gap fill; the type alone doesn't. With b at 0
      // the step is an ordinary message, even if its type were "4".
      const SessionCore::Stepped st = core.step(SessionCore::Message{.msgSeqNum = s.a,
                                                                     .possDup = s.flag,
                                                                     .msgType = s.type,
                                                                     .bytes = bytes,
                                                                     .refused = s.refused,
                                                                     .gapFill = s.b != 0,
                                                                     .newSeqNo = s.b},
                                                now);
      // The decision part is written by the same describe() as for kMessage, so both ways in share
      // one notation, and what step() adds is appended after it.
      std::string out = describe(static_cast<const SessionCore::Decision&>(st));
      if (st.gapFillApplied) out += ", fill applied";
      // One step brings at most one held message with it. With 6 and 7 held, filling number 5
      // gives "deliver, then 6 m6", and 7 is left for the drain that follows.
      if (st.next.heldSeq) out += fmt::format(", then {} {}", *st.next.heldSeq, st.next.msg);
      if (st.next.resendFrom != 0) {
        out += fmt::format(", then ask {}..{}", st.next.resendFrom, st.next.resendTo);
      }
      return out;
    }
    case Op::kDrain:
      return drain(core, now);
    case Op::kResendFailed:
      // The number given is matched against the request awaited: after "ask 2..3" a failure of 3
      // lets the next held message ask again, while a failure of 9 changes nothing.
      core.resendFailed(s.a);
      return "";
    case Op::kWait:
      // No call is made here: the core sees the time only as an argument of receive(), step() and
      // next(), so the wait takes effect with the next of those.
      now += std::chrono::seconds(s.a);
      return "";
    case Op::kSequenceReset: {
      // A reset that is taken has no text of its own; its effect shows only in the numbers checked
      // after the step.
      const SessionCore::ResetOutcome r = core.sequenceReset(s.a, s.flag);
      return r.refused ? "refused: " + r.rejectText : "taken";
    }
    case Op::kHandedOver: {
      // Holds a number only if it moved since the last hand-over, so a second call in a row gives
      // "no save" and the caller has nothing new to write.
      const std::optional<int64_t> save = core.handedOver();
      return save ? fmt::format("save {}", *save) : "no save";
    }
    case Op::kNotHandedOver:
      core.notHandedOver();
      return "";
    case Op::kReset:
      return describe(core.reset());
    case Op::kLogonAnswered: {
      // No value and a count of 0 are different answers. "nothing noted" comes when the peer did
      // not reset, or when our own reset noted the loss already; "abandons 0" comes when the peer
      // reset and nothing was outstanding.
      const auto abandoned = core.logonAnswered(s.flag, s.ourReset);
      return abandoned ? describe(*abandoned) : "nothing noted";
    }
    case Op::kLoggedOn:
      return fmt::format("save {}", core.loggedOn(s.flag));
  }
  // Each case above returns, so only a value outside the enumerators could come here.
  return "";
}

// The steps, each with the answer expected and the numbers after it.
Step load(int64_t n) { return Step{.op = Op::kLoad, .a = n, .in = n, .handedOver = n}; }
// The two numbers are those expected after the message, not before it. A message that is held, a
// duplicate or too low therefore repeats the numbers of the step before.
Step msg(int64_t seq, std::string answer, int64_t in, int64_t over, std::string type = "8") {
  return Step{.op = Op::kMessage,
              .a = seq,
              .type = std::move(type),
              .answer = std::move(answer),
              .in = in,
              .handedOver = over};
}
// The flag only matters below the number expected: with 8 handled, number 6 is a "duplicate" with
// it and "too low: expected 9, got 6" without it. Number 9 is delivered either way.
Step possDup(int64_t seq, std::string answer, int64_t in, int64_t over) {
  Step s = msg(seq, std::move(answer), in, over);
  s.flag = true;
  return s;
}
// A message that gets a session Reject.
Step refused(int64_t seq, std::string answer, int64_t in, int64_t over) {
  Step s = msg(seq, std::move(answer), in, over);
  s.refused = true;
  return s;
}
// Builds the step, while the other drain() runs it; the argument lists tell the two overloads
// apart.
Step drain(std::string answer, int64_t in, int64_t over) {
  return Step{.op = Op::kDrain, .answer = std::move(answer), .in = in, .handedOver = over};
}
// For operations whose run() branch returns an empty string, since the answer is left at its
// default. An operation that does return text needs answered() instead, or the comparison fails.
Step plain(Op op, int64_t a, int64_t in, int64_t over) {
  return Step{.op = op, .a = a, .in = in, .handedOver = over};
}
// The number expected afterwards is one below NewSeqNo when the reset moves it: NewSeqNo 9 gives
// 8, because 9 is then the next one awaited.
Step sequenceReset(int64_t newSeqNo, bool gapFill, std::string answer, int64_t in, int64_t over) {
  return Step{.op = Op::kSequenceReset,
              .a = newSeqNo,
              .flag = gapFill,
              .answer = std::move(answer),
              .in = in,
              .handedOver = over};
}
// The two flags are last and off by default because only the logon operations read them: flag says
// that the peer reset, and ourReset is looked at by kLogonAnswered alone.
Step answered(Op op, std::string answer, int64_t in, int64_t over, bool flag = false,
              bool ourReset = false) {
  return Step{.op = op,
              .flag = flag,
              .ourReset = ourReset,
              .answer = std::move(answer),
              .in = in,
              .handedOver = over};
}

// Runs each script on a new core and checks the answer and both inbound numbers after every step.
// Failed checks don't stop the script, so one wrong step can make the later ones of its case fail
// too; the first failure reported is the one to read.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCore core({.patience = kPatience, .resendChunk = c.resendChunk});
    // Time starts at the clock's zero point and moves only through kWait, so no case depends on
    // the real time or on how long the test takes.
    Clock::time_point now{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Counted from 1 and including the load, so in most cases step 1 is the load and step 2 the
      // first message.
      SCOPED_TRACE("step " + std::to_string(i + 1));
      EXPECT_EQ(run(core, s, now), s.answer);
      EXPECT_EQ(core.inSeqNum(), s.in);
      EXPECT_EQ(core.inSeqNumHandedOver(), s.handedOver);
    }
  }
}

// Covers the choice between the four verdicts. At the number expected a message is delivered,
// above it is held, and below it is a duplicate or too low depending on PossDupFlag. Being refused
// doesn't change that choice: a refused message uses up its number like any other, or the peer
// would be asked for it again and again.
TEST(SessionCoreTable, InboundSequenceRules) {
  // The gap case traced: load(4) makes 5 the number expected, so 7 is held and 5..6 asked for. 8
  // is held without a second request. 5 is delivered, but the drain gives nothing because 6 is
  // still missing. Once 6 is delivered the drain gives 7 and 8, and the inbound number ends at 8.
  // The handed-over number stays at 4, as no step hands anything over.
  runCases({
      {"in order",
       {load(0), msg(1, "deliver", 1, 0), msg(2, "deliver", 2, 0), drain("none", 2, 0)}},
      {"a gap: held until the resend fills it, then released in order",
       {load(4), msg(7, "hold, expected 5, ask 5..6", 4, 4), msg(8, "hold, expected 5", 4, 4),
        msg(5, "deliver", 5, 4), drain("none", 5, 4), msg(6, "deliver", 6, 4),
        drain("7 m7, 8 m8", 8, 4)}},
      {"a number held twice comes out once",
       {load(1), msg(3, "hold, expected 2, ask 2..2", 1, 1), msg(3, "hold, expected 2", 1, 1),
        msg(2, "deliver", 2, 1), drain("3 m3", 3, 1)}},
      {"PossDup copies below the number expected are duplicates; at it, delivered",
       {load(8), possDup(6, "duplicate", 8, 8), possDup(8, "duplicate", 8, 8),
        possDup(9, "deliver", 9, 8)}},
      {"below the number expected without PossDupFlag: too low, nothing moves",
       {load(8), msg(6, "too low: expected 9, got 6", 8, 8),
        msg(8, "too low: expected 9, got 8", 8, 8), msg(9, "deliver", 9, 8)}},
      {"link messages above a gap are handled at once and passed over later",
       {load(4), msg(6, "hold, expected 5, now, ask 5..5", 4, 4, "0"),
        msg(7, "hold, expected 5, now", 4, 4, "A"), msg(8, "hold, expected 5", 4, 4, "W"),
        msg(5, "deliver", 5, 4), drain("6 handled, 7 handled, 8 m8", 8, 4)}},
      {"a refused message takes its number; above a gap it is answered at once",
       {load(4), refused(5, "deliver", 5, 4), refused(7, "hold, expected 6, now, ask 6..6", 5, 4),
        msg(8, "hold, expected 6", 5, 4), msg(6, "deliver", 6, 4), drain("7 handled, 8 m8", 8, 4)}},
      {"a refused copy below the number expected is still a duplicate or too low",
       {load(8), refused(7, "too low: expected 9, got 7", 8, 8)}},
  });
}

// One request is awaited at a time. Further messages above the gap don't repeat it until it has
// been awaited longer than the patience or its write has failed; otherwise a burst of held
// messages would cause as many requests.
TEST(SessionCoreTable, ResendRequests) {
  // The end of a request is worked out anew each time: 2..4 is asked for when 5 is held, but after
  // 31 s the arrival of 3 shortens it to 2..2. In the last case 9 is held above a second gap
  // without a request; only when the drain releases 5 does next() ask for 6..8, and the 7 that
  // comes then finds that request already awaited.
  runCases({
      {"one per gap, up to the first message held above it",
       {load(1), msg(5, "hold, expected 2, ask 2..4", 1, 1), msg(6, "hold, expected 2", 1, 1),
        plain(Op::kWait, 31, 1, 1), msg(3, "hold, expected 2, ask 2..2", 1, 1)}},
      {"asked again once the patience has passed, not before",
       {load(1), msg(4, "hold, expected 2, ask 2..3", 1, 1), plain(Op::kWait, 30, 1, 1),
        msg(5, "hold, expected 2", 1, 1), plain(Op::kWait, 1, 1, 1),
        msg(6, "hold, expected 2, ask 2..3", 1, 1)}},
      {"asked again by the next message after a failed write",
       {load(1), msg(4, "hold, expected 2, ask 2..3", 1, 1), plain(Op::kResendFailed, 3, 1, 1),
        msg(5, "hold, expected 2, ask 2..3", 1, 1)}},
      {"the failure of another request leaves the one awaited",
       {load(1), msg(4, "hold, expected 2, ask 2..3", 1, 1), plain(Op::kResendFailed, 9, 1, 1),
        msg(5, "hold, expected 2", 1, 1)}},
      {"a second gap below the held messages is asked for once the first is filled",
       {load(2), msg(5, "hold, expected 3, ask 3..4", 2, 2), msg(9, "hold, expected 3", 2, 2),
        msg(3, "deliver", 3, 2), drain("none", 3, 2), msg(4, "deliver", 4, 2),
        drain("5 m5, ask 6..8", 5, 2), msg(7, "hold, expected 6", 5, 2)}},
  });
}

// A gap larger than the chunk size is asked for part by part, each part
// once the one before it is filled.
TEST(SessionCoreTable, ResendRequestsInChunks) {
  // The gap of 1000 is 2 to 1001. The first part is 2..101, and NewSeqNo 102 fills it exactly, so
  // the drain asks for 102..201. The fill to 1002 skips the parts left over, and the held 1002 and
  // 1003 come out. A new gap starts without "(next part)": with chunks of 2 it is "ask 5..6" first
  // and "ask 7..7 (next part)" after it.
  runCases({
      {"a gap of 1000 in parts of 100; a fill past the whole gap ends the parts",
       {load(1), msg(1002, "hold, expected 2, ask 2..101", 1, 1),
        msg(1003, "hold, expected 2", 1, 1), sequenceReset(102, true, "taken", 101, 1),
        drain("ask 102..201 (next part)", 101, 1), msg(102, "deliver", 102, 1),
        drain("none", 102, 1), sequenceReset(202, true, "taken", 201, 1),
        drain("ask 202..301 (next part)", 201, 1), sequenceReset(1002, true, "taken", 1001, 1),
        drain("1002 m1002, 1003 m1003", 1003, 1)},
       100},
      {"the last part ends at the gap's end, however short",
       {load(0), msg(8, "hold, expected 1, ask 1..3", 0, 0), sequenceReset(4, true, "taken", 3, 0),
        drain("ask 4..6 (next part)", 3, 0), sequenceReset(7, true, "taken", 6, 0),
        drain("ask 7..7 (next part)", 6, 0), msg(7, "deliver", 7, 0), drain("8 m8", 8, 0)},
       3},
      {"a gap no larger than the chunk is asked for whole",
       {load(0), msg(4, "hold, expected 1, ask 1..3", 0, 0)},
       3},
      {"an unanswered part is asked for again after the patience, still cut",
       {load(0), msg(10, "hold, expected 1, ask 1..3", 0, 0), plain(Op::kWait, 31, 0, 0),
        msg(11, "hold, expected 1, ask 1..3", 0, 0)},
       3},
      {"a part that could not be written is asked for again by the next message",
       {load(0), msg(10, "hold, expected 1, ask 1..3", 0, 0), plain(Op::kResendFailed, 3, 0, 0),
        msg(11, "hold, expected 1, ask 1..3", 0, 0)},
       3},
      {"a second gap after a gap asked for in parts is a gap of its own",
       {load(0), msg(4, "hold, expected 1, ask 1..2", 0, 0), msg(8, "hold, expected 1", 0, 0),
        sequenceReset(3, true, "taken", 2, 0), drain("ask 3..3 (next part)", 2, 0),
        msg(3, "deliver", 3, 0), drain("4 m4, ask 5..6", 4, 0),
        sequenceReset(7, true, "taken", 6, 0), drain("ask 7..7 (next part)", 6, 0)},
       2},
      {"a logon forgets the parts still to ask for",
       {load(0), msg(10, "hold, expected 1, ask 1..3", 0, 0),
        answered(Op::kLogonAnswered, "nothing noted", 0, 0),
        msg(12, "hold, expected 1, now, ask 1..3", 0, 0, "A"),
        sequenceReset(4, true, "taken", 3, 0), drain("ask 4..6 (next part)", 3, 0)},
       3},
  });
}

// step(): a message the way the reader steps it, with what follows a
// delivery in the same call.
TEST(SessionCoreTable, StepOfOneMessage) {
  // Has seven arguments because a stepped message can also be a gap fill: newSeqNo 0 means that it
  // is not one, and any other value goes into b, from which run() sets gapFill.
  const auto step = [](int64_t seq, std::string type, int64_t newSeqNo, std::string answer,
                       int64_t in, int64_t over, bool refused = false) {
    return Step{.op = Op::kStep,
                .a = seq,
                .b = newSeqNo,
                .type = std::move(type),
                .refused = refused,
                .answer = std::move(answer),
                .in = in,
                .handedOver = over};
  };
  // With 9 held and 5 expected, a gap fill numbered 5 with NewSeqNo 9 uses up its own number,
  // moves the inbound number to 8 and then releases 9, all in one call. With NewSeqNo 7 it stops
  // at 6 and asks for nothing, since the awaited 5..8 still covers 7 and 8. Refused, it moves the
  // number from 4 to 5 only, and its NewSeqNo is not used.
  runCases({
      {"nothing held: delivered, and nothing follows", {load(4), step(5, "W", 0, "deliver", 5, 4)}},
      {"the message that fills a gap brings the first held one with it",
       {load(4), msg(6, "hold, expected 5, ask 5..5", 4, 4), msg(7, "hold, expected 5", 4, 4),
        step(5, "8", 0, "deliver, then 6 m6", 6, 4), drain("7 m7", 7, 4)}},
      {"a gap fill in turn moves the number, and what it uncovers follows",
       {load(4), msg(9, "hold, expected 5, ask 5..8", 4, 4),
        step(5, "4", 9, "deliver, fill applied, then 9 m9", 9, 4)}},
      {"a gap fill that stops short: the request awaited still covers the rest",
       {load(4), msg(9, "hold, expected 5, ask 5..8", 4, 4),
        step(5, "4", 7, "deliver, fill applied", 6, 4), step(7, "8", 0, "deliver", 7, 4),
        step(8, "8", 0, "deliver, then 9 m9", 9, 4)}},
      {"a refused gap fill takes its number and moves nothing more",
       {load(4), msg(9, "hold, expected 5, ask 5..8", 4, 4),
        step(5, "4", 9, "deliver", 5, 4, true)}},
      {"a gap fill above the number expected is held, not applied",
       {load(4), step(6, "4", 9, "hold, expected 5, ask 5..5", 4, 4)}},
  });
}

// The two modes differ when they point backwards: a gap fill is taken and changes nothing, while a
// reset is refused with a text for the Reject. Neither ever lowers the inbound number, which would
// let messages already handled be delivered a second time.
TEST(SessionCoreTable, SequenceResets) {
  // A reset sets the number to NewSeqNo - 1. The second reset to 20 finds 19 handled and 20
  // expected, so it is equal, not below, and is taken. In the case that passes over held messages,
  // NewSeqNo 8 leaves 6 and 7 behind, so the drain gives nothing and 8 is delivered as the next in
  // order.
  runCases({
      {"a gap fill forward covers the gap and lets the held message out",
       {load(4), msg(9, "hold, expected 5, ask 5..8", 4, 4), sequenceReset(9, true, "taken", 8, 4),
        drain("9 m9", 9, 4)}},
      {"a gap fill past held messages passes over them",
       {load(4), msg(6, "hold, expected 5, ask 5..5", 4, 4), msg(7, "hold, expected 5", 4, 4),
        sequenceReset(8, true, "taken", 7, 4), drain("none", 7, 4), msg(8, "deliver", 8, 4)}},
      {"a gap fill below the number expected changes nothing",
       {load(10), sequenceReset(8, true, "taken", 10, 10), msg(11, "deliver", 11, 10)}},
      {"a reset forward, and a reset to the number expected",
       {load(3), sequenceReset(20, false, "taken", 19, 3), sequenceReset(20, false, "taken", 19, 3),
        msg(20, "deliver", 20, 3)}},
      {"a reset below the number expected is refused, the number kept",
       {load(10),
        sequenceReset(5, false, "refused: NewSeqNo 5 is below the expected MsgSeqNum 11", 10, 10),
        sequenceReset(0, false, "refused: NewSeqNo 0 is below the expected MsgSeqNum 11", 10, 10),
        msg(11, "deliver", 11, 10)}},
  });
}

// Tells apart what was received in order from what was handed over. Only the second is given out
// to be saved, so messages lost between the two are asked for again after the next logon instead
// of being skipped.
TEST(SessionCoreTable, HandOverBookkeeping) {
  // kNotHandedOver takes the inbound number back from 6 to 4, yet the core still remembers that it
  // had reached 6: a reset after only 5 came again abandons 5 to 6. When the peer resets at logon,
  // the inbound number goes to 0 at once, but the handed-over one stays at 4 until loggedOn() sets
  // both to 1.
  runCases({
      {"what is handed over is saved once",
       {load(4), msg(5, "deliver", 5, 4), msg(6, "deliver", 6, 4),
        answered(Op::kHandedOver, "save 6", 6, 6), answered(Op::kHandedOver, "no save", 6, 6)}},
      {"not handed over: the next logon asks for them again",
       {load(4), msg(5, "deliver", 5, 4), msg(6, "deliver", 6, 4),
        plain(Op::kNotHandedOver, 0, 4, 4), answered(Op::kLogonAnswered, "nothing noted", 4, 4),
        msg(7, "hold, expected 5, now, ask 5..6", 4, 4, "A"),
        answered(Op::kLoggedOn, "save 4", 4, 4)}},
      {"a reset abandons what was received and not handed over, on any connection",
       {load(4), msg(5, "deliver", 5, 4), msg(6, "deliver", 6, 4),
        plain(Op::kNotHandedOver, 0, 4, 4), msg(5, "deliver", 5, 4),
        answered(Op::kReset, "abandons 2 (5 to 6)", 0, 0),
        answered(Op::kReset, "abandons 0", 0, 0)}},
      {"once handed over again, nothing is abandoned",
       {load(4), msg(5, "deliver", 5, 4), msg(6, "deliver", 6, 4),
        plain(Op::kNotHandedOver, 0, 4, 4), msg(5, "deliver", 5, 4), msg(6, "deliver", 6, 4),
        answered(Op::kHandedOver, "save 6", 6, 6), answered(Op::kReset, "abandons 0", 0, 0)}},
      {"a reset forgets what was held and awaited",
       {load(4), msg(7, "hold, expected 5, ask 5..6", 4, 4),
        answered(Op::kReset, "abandons 0", 0, 0), msg(1, "deliver", 1, 0), drain("none", 1, 0),
        msg(3, "hold, expected 2, ask 2..2", 1, 0)}},
      {"a logon forgets what was held and awaited; its answer's number is saved",
       {load(4), msg(7, "hold, expected 5, ask 5..6", 4, 4),
        answered(Op::kLogonAnswered, "nothing noted", 4, 4),
        msg(6, "hold, expected 5, now, ask 5..5", 4, 4, "A"), msg(5, "deliver", 5, 4),
        drain("6 handled", 6, 4), answered(Op::kLoggedOn, "save 6", 6, 6)}},
      {"the peer resets at logon: what was not handed over is abandoned",
       {load(4), msg(5, "deliver", 5, 4), msg(6, "deliver", 6, 4),
        plain(Op::kNotHandedOver, 0, 4, 4),
        answered(Op::kLogonAnswered, "abandons 2 (5 to 6)", 0, 4, /*peer reset*/ true),
        msg(1, "deliver", 1, 4, "A"), answered(Op::kLoggedOn, "save 1", 1, 1, true),
        msg(2, "deliver", 2, 1)}},
      {"the peer resets at logon after our own reset noted it already",
       {load(4), msg(5, "deliver", 5, 4),
        answered(Op::kLogonAnswered, "nothing noted", 0, 4, true, /*our reset*/ true),
        msg(1, "deliver", 1, 4, "A"), answered(Op::kLoggedOn, "save 1", 1, 1, true)}},
      // A resetting answer is not stepped, whatever its number: the numbers
      // below it were reset away, so nothing is held or asked for.
      {"the peer resets with an answer numbered above 1: it counts as 1",
       {load(4), answered(Op::kLogonAnswered, "abandons 0", 0, 4, true),
        answered(Op::kLoggedOn, "save 1", 1, 1, true), msg(2, "deliver", 2, 1),
        drain("none", 2, 1)}},
  });
}

// Checks what happens when more messages arrive above a gap than the core will hold: the one too
// many is let go, not an older one, so what is held stays an unbroken run that can still be
// released in order.
TEST(SessionCoreTable, HeldMessagesAtTheirBound) {
  SessionCore core({.patience = kPatience});
  // The time is the same for each message, so the patience never passes. That is why the message
  // let go below carries no new request: the one for number 1 is still awaited.
  const auto message = [&](int64_t seq) {
    const std::string bytes = bytesOf(seq);
    return core.receive(SessionCore::Message{.msgSeqNum = seq, .msgType = "8", .bytes = bytes},
                        Clock::time_point{});
  };
  // Nothing is loaded, so 1 is the number expected, and starting at 2 leaves a gap of exactly one
  // number.
  const int64_t first = 2;
  // The first number that no longer fits. If the bound were 3, then 2, 3 and 4 would be held and 5
  // let go.
  const int64_t letGo = first + static_cast<int64_t>(InboundSequence::kMaxHeld);
  for (int64_t seq = first; seq < letGo; ++seq) EXPECT_FALSE(message(seq).letGo);
  EXPECT_EQ(describe(message(letGo)), "hold, expected 1, let go");
  EXPECT_EQ(core.held(), InboundSequence::kMaxHeld);
  // Once the gap is filled, everything held comes out in order; the number
  // let go stays above the expected one, and the next message asks for it.
  EXPECT_EQ(describe(message(1)), "deliver");
  // Starts at the number just delivered; each message released has to be exactly one higher, so a
  // skipped or repeated one fails at once.
  int64_t out = 1;
  for (SessionCore::Next n = core.next({}); n.heldSeq; n = core.next({})) {
    EXPECT_EQ(*n.heldSeq, ++out);
    EXPECT_EQ(n.msg, bytesOf(out));
  }
  // The loop ends at the first next() without a held message, so this also proves that none of
  // them was missing at the end.
  EXPECT_EQ(out, letGo - 1);
  EXPECT_EQ(core.inSeqNum(), letGo - 1);
  // The number let go is now the one expected and is asked for alone, as letGo..letGo, because the
  // message just held is the one right above it. This is how a message that was let go is
  // recovered.
  EXPECT_EQ(describe(message(letGo + 1)), fmt::format("hold, expected {0}, ask {0}..{0}", letGo));
}

// The logged-on connection's timers, as the reader's turns tick them: our
// Heartbeat every period, a TestRequest once the peer has been silent for
// 120 % of it, and the end one period after an unanswered TestRequest.
// Each tick's Ready is written as one line, with the deadline the next read
// is given.
TEST(SessionCoreTable, HeartbeatsAndSilence) {
  // The two ticks differ in whether anything was heard from the peer since the last one;
  // kHeardTick also moves the time last heard. These types are local and hide the Step and Case
  // used by the tables above.
  enum class T { kStart, kLoggingOut, kTick, kHeardTick };
  struct Step {
    T op;
    int at;  // seconds since the first step
    std::string ready = "";
    // Zero means that the deadline isn't checked, as for the tick that ends the connection.
    int deadline = 0;  // seconds; ticks only
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // With silencePercent at 120 the peer may be silent for 12 s. The values in the table follow
  // from these two: 10, 20, 30 for our Heartbeats and the last time heard plus 12 for the
  // TestRequest.
  constexpr auto kPeriod = std::chrono::seconds(10);
  // Far longer than any timer here, so it shows in a deadline only when no timer is running: a
  // tick at 100 then gives 1100.
  constexpr auto kIdle = std::chrono::seconds(1000);
  // Keeps the order in which the core lists what to send, so the tables also pin that a
  // TestRequest goes out ahead of a Heartbeat due in the same tick.
  const auto describeReady = [](const SessionCore::Ready& r) {
    std::vector<std::string> out;
    for (const auto& send : r.sends) {
      out.push_back(send.kind == SessionCore::Ready::Send::Kind::kHeartbeat
                        ? "Heartbeat"
                        : "TestRequest " + send.testReqID);
    }
    if (r.disconnect) {
      out.push_back(fmt::format("end: {} / {}", r.disconnect->line, r.disconnect->logoutText));
    }
    return out.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(out, ", "));
  };
  // The Heartbeat keeps to its own grid: sent late at 12 or 21, the next is still due at 20 or 30.
  // For the silent peer the TestRequest goes out at 12 and the end is due at 22, but the Heartbeat
  // at 20 comes sooner and is the first deadline. An answer heard at 13 moves the silence limit to
  // 25, where TEST-2 is sent.
  const std::vector<Case> cases = {
      {"no connection yet: nothing falls due", {{T::kTick, 100, "nothing", 1100}}},
      {"our Heartbeat every period, however much the peer says",
       {{T::kStart, 0},
        {T::kHeardTick, 5, "nothing", 10},
        {T::kHeardTick, 10, "Heartbeat", 20},
        {T::kHeardTick, 19, "nothing", 20},
        {T::kHeardTick, 21, "Heartbeat", 30}}},
      {"a silent peer is asked after 120 % of the period, and ended one period later",
       {{T::kStart, 0},
        {T::kTick, 10, "Heartbeat", 12},
        {T::kTick, 12, "TestRequest TEST-1", 20},
        {T::kTick, 20, "Heartbeat", 22},
        {T::kTick, 22,
         "end: [FIX] No answer to TestRequest from Feed, disconnecting / No answer to TestRequest",
         0}}},
      {"both due at once: the TestRequest first",
       {{T::kStart, 0}, {T::kTick, 12, "TestRequest TEST-1, Heartbeat", 20}}},
      {"an answer starts the silence again; the next TestRequest has a new ID",
       {{T::kStart, 0},
        {T::kTick, 12, "TestRequest TEST-1, Heartbeat", 20},
        {T::kHeardTick, 13, "nothing", 20},
        {T::kTick, 20, "Heartbeat", 25},
        {T::kTick, 25, "TestRequest TEST-2", 30}}},
      {"after our Logout nothing falls due",
       {{T::kStart, 0}, {T::kLoggingOut, 1}, {T::kTick, 100, "nothing", 1100}}},
      {"a new connection starts the timers again; TestReqIDs go on",
       {{T::kStart, 0},
        {T::kTick, 12, "TestRequest TEST-1, Heartbeat", 20},
        {T::kStart, 50},
        {T::kTick, 55, "nothing", 60},
        {T::kTick, 62, "TestRequest TEST-2, Heartbeat", 70}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCore core(
        {.patience = kPatience, .heartbeat = kPeriod, .silencePercent = 120, .name = "Feed"});
    const Clock::time_point zero{};
    // The caller keeps this time and passes it in with each call. A new connection has to set it
    // as well, or the silence of the old one would count against the new peer.
    Clock::time_point lastHeard = zero;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      const auto at = zero + std::chrono::seconds(s.at);
      switch (s.op) {
        case T::kStart:
          core.connectionStarted(at);
          lastHeard = at;
          break;
        case T::kLoggingOut:
          core.loggingOut();
          break;
        case T::kTick:
        case T::kHeardTick: {
          const bool heard = s.op == T::kHeardTick;
          if (heard) lastHeard = at;
          // The tick has to come before the deadline is asked for: it moves the timers that were
          // due, and the table gives the deadline that is left afterwards.
          EXPECT_EQ(describeReady(core.tick(at, heard, lastHeard)), s.ready);
          if (s.deadline != 0) {
            EXPECT_EQ(core.readDeadline(at, kIdle, lastHeard),
                      zero + std::chrono::seconds(s.deadline));
          }
          break;
        }
      }
    }
  }
}

// What the answer to our Logon means, and the answer to the peer's
// TestRequest.
TEST(SessionCoreTable, LogonAnswerTestRequestAndLogout) {
  using Kind = SessionCore::LogonOutcome::Kind;
  // Wraps the decision in an optional because logonOutcome() also accepts none at all, for an
  // answer that was not run through the sequence rules.
  const auto decided = [](Verdict v, int64_t expected, int64_t received) {
    return std::optional<SessionCore::Decision>(
        SessionCore::Decision{.verdict = v, .expected = expected, .received = received});
  };
  struct Row {
    const char* name;
    std::string msgType, text;
    std::optional<SessionCore::Decision> decision;
    Kind kind;
    std::string outcome;
  };
  // The message type is looked at before the sequence verdict: a Logout that is too low still
  // fails the logon with its own Text, while only a Logon that is too low is answered with a
  // Logout. The text "bad\x01" "field" is in two pieces because a hex escape takes in all the hex
  // digits that follow, and the "f" would become part of it.
  const Row rows[] = {
      {"a Logon in turn", "A", "", decided(Verdict::kDeliver, 5, 5), Kind::kLoggedOn, ""},
      {"a Logon above the number expected: logged on, the gap asked for", "A", "",
       decided(Verdict::kHold, 5, 9), Kind::kLoggedOn, ""},
      {"a possible duplicate Logon below it", "A", "", decided(Verdict::kDuplicate, 5, 3),
       Kind::kLoggedOn, ""},
      {"a Logon too low: a Logout that says why", "A", "", decided(Verdict::kTooLow, 5, 3),
       Kind::kLogout, "MsgSeqNum too low, expecting 5 but received 3"},
      {"a Logon not stepped (a resetting answer, no usable number)", "A", "", std::nullopt,
       Kind::kLoggedOn, ""},
      {"a Logout in its place", "5", "bad password", decided(Verdict::kDeliver, 1, 1),
       Kind::kFailed, "received Logout: bad password"},
      {"a Logout too low is still a Logout", "5", "no", decided(Verdict::kTooLow, 5, 3),
       Kind::kFailed, "received Logout: no"},
      {"a Reject in its place, its Text shown escaped", "3",
       "bad\x01"
       "field",
       decided(Verdict::kDeliver, 1, 1), Kind::kFailed, "received Reject: bad\\x01field"},
      {"anything else", "0", "", decided(Verdict::kDeliver, 1, 1), Kind::kFailed,
       "unexpected response type: 0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A static call on its arguments alone, so the rows need no core and can't affect each other.
    const SessionCore::LogonOutcome out = SessionCore::logonOutcome(r.msgType, r.text, r.decision);
    EXPECT_EQ(out.kind, r.kind);
    EXPECT_EQ(out.text, r.outcome);
  }

  const SessionCore::Ready answer = SessionCore::testRequest("T-7");
  // Has to stop the test if it fails, as the next check reads the first element.
  ASSERT_EQ(answer.sends.size(), 1u);
  EXPECT_EQ(answer.sends[0],
            (SessionCore::Ready::Send{.kind = SessionCore::Ready::Send::Kind::kHeartbeat,
                                      .testReqID = "T-7"}));
  EXPECT_FALSE(answer.disconnect.has_value());

  // Any other message too low ends the session the same way, with its line.
  EXPECT_EQ(SessionCore::tooLow(*decided(Verdict::kTooLow, 9, 6), "Feed"),
            (SessionCore::Ready::Disconnect{
                .line = "[FIX] Sequence error for Feed: sequence number too low: expected 9, got "
                        "6 (no PossDupFlag)",
                .logoutText = "MsgSeqNum too low, expecting 9 but received 6"}));
}

// The Logon and Logout phases: what each step and tick moves the phase to,
// and what the core says to do. Our Logon and Logout are each answered
// within 10 s or closed.
TEST(SessionCoreTable, LogonAndLogoutPhases) {
  using P = SessionCore::Phase;
  using Kind = SessionCore::LogonOutcome::Kind;
  constexpr auto kAnswerTime = std::chrono::seconds(10);
  // Each value stands for what the connection's owner would do at that moment; the loop below
  // turns it into the core calls that go with it.
  enum class Do {
    kLogonSent,   // at second `at`
    kAnswer,      // the Logon answer: `type`, in turn
    kLoggedOn,    // the answer's sequence rules are through
    kTick,        // at second `at`
    kLogoutSent,  // at second `at`, by another thread under the lock
    kLogout,      // the peer's Logout
    kEnded,       // the connection is gone
  };
  // The phase is checked after every act, also after those where the core has nothing to say, for
  // which said stays empty.
  struct Act {
    Do what;
    int at = 0;
    std::string type;
    // What the core says, as written below, and the phase after it.
    std::string said;
    P phase;
  };
  struct Row {
    const char* name;
    std::vector<Act> acts;
  };
  // The two deadlines end differently. An unanswered Logon closes at 10 s and the tick itself sets
  // kNotConnected; an unanswered Logout sent at 50 s closes at 60 s, but the phase stays at
  // kLogoutSent until kEnded. When the peer's Logout came first, ours at 20 s starts no deadline:
  // the tick at 40 s says nothing. In the last row the tick at 103 s must not close, so the
  // earlier answered Logout has to be forgotten with its connection.
  const Row rows[] = {
      {"the Logon answered in time",
       {{Do::kLogonSent, 0, "", "", P::kLogonSent},
        {Do::kTick, 9, "", "", P::kLogonSent},
        {Do::kAnswer, 9, "A", "logged on", P::kLogonSent},
        {Do::kLoggedOn, 9, "", "", P::kLoggedOn},
        {Do::kTick, 11, "", "", P::kLoggedOn}}},
      {"the Logon unanswered until its deadline: closed",
       {{Do::kLogonSent, 0, "", "", P::kLogonSent},
        {Do::kTick, 10, "", "close", P::kNotConnected}}},
      {"a Logout while we wait for our Logon answer",
       {{Do::kLogonSent, 0, "", "", P::kLogonSent},
        {Do::kAnswer, 1, "5", "failed: received Logout: no", P::kNotConnected}}},
      {"a message other than Logon as the Logon answer",
       {{Do::kLogonSent, 0, "", "", P::kLogonSent},
        {Do::kAnswer, 1, "0", "failed: unexpected response type: 0", P::kNotConnected}}},
      {"our Logout answered: closed at the next tick",
       {{Do::kLogonSent, 0, "", "", P::kLogonSent},
        {Do::kLoggedOn, 1, "", "", P::kLoggedOn},
        {Do::kLogoutSent, 50, "", "", P::kLogoutSent},
        {Do::kTick, 55, "", "", P::kLogoutSent},
        {Do::kLogout, 56, "", "ours answered", P::kLogoutSent},
        {Do::kTick, 56, "", "close", P::kLogoutSent},
        {Do::kEnded, 56, "", "", P::kNotConnected}}},
      {"our Logout unanswered until its deadline, no Heartbeat after it",
       {{Do::kLogonSent, 0, "", "", P::kLogonSent},
        {Do::kLoggedOn, 1, "", "", P::kLoggedOn},
        {Do::kLogoutSent, 50, "", "", P::kLogoutSent},
        {Do::kTick, 59, "", "", P::kLogoutSent},
        {Do::kTick, 60, "", "close", P::kLogoutSent}}},
      {"the peer's Logout first: ours answers it and ends",
       {{Do::kLogonSent, 0, "", "", P::kLogonSent},
        {Do::kLoggedOn, 1, "", "", P::kLoggedOn},
        {Do::kLogout, 20, "", "answer and end", P::kLogoutReceived},
        {Do::kLogoutSent, 20, "", "", P::kLogoutReceived},
        {Do::kTick, 40, "", "", P::kLogoutReceived},
        {Do::kEnded, 40, "", "", P::kNotConnected}}},
      {"a new Logon after an answered Logout awaits afresh",
       {{Do::kLogonSent, 0, "", "", P::kLogonSent},
        {Do::kLoggedOn, 1, "", "", P::kLoggedOn},
        {Do::kLogoutSent, 2, "", "", P::kLogoutSent},
        {Do::kLogout, 3, "", "ours answered", P::kLogoutSent},
        {Do::kEnded, 3, "", "", P::kNotConnected},
        {Do::kLogonSent, 100, "", "", P::kLogonSent},
        {Do::kLoggedOn, 101, "", "", P::kLoggedOn},
        {Do::kLogoutSent, 102, "", "", P::kLogoutSent},
        {Do::kTick, 103, "", "", P::kLogoutSent}}},
  };
  const Clock::time_point t0{};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Heartbeats every 30 s: none falls due within the Logout's deadline
    // unless something sends one after our Logout.
    SessionCore core({.patience = kPatience, .heartbeat = std::chrono::seconds(30)});
    for (const Act& a : r.acts) {
      const Clock::time_point at = t0 + std::chrono::seconds(a.at);
      std::string said;
      switch (a.what) {
        case Do::kLogonSent:
          // The deadline is returned to the caller and also kept by the core, whose tick() closes
          // on it.
          EXPECT_EQ(core.logonSent(at, kAnswerTime), at + kAnswerTime);
          break;
        case Do::kAnswer: {
          // The text is the same for each answer and shows only where the message is a Logout, as
          // "received Logout: no". The decision is in turn, so the sequence rules play no part in
          // these rows.
          const auto out = core.logonAnswer(
              a.type, "no",
              SessionCore::Decision{.verdict = Verdict::kDeliver, .expected = 1, .received = 1});
          said = out.kind == Kind::kLoggedOn ? "logged on"
                 : out.kind == Kind::kLogout ? "logout: " + out.text
                                             : "failed: " + out.text;
          break;
        }
        // The results of the first two calls belong to the hand-over table and are dropped here.
        // The timers start last, at this act's time, and the phase is checked once all three calls
        // are through.
        case Do::kLoggedOn:
          (void)core.logonAnswered(false, false);
          (void)core.loggedOn(false);
          core.connectionStarted(at);
          break;
        case Do::kTick: {
          // The peer counts as heard at each tick, so no TestRequest falls due and only the phase
          // deadlines and Heartbeats are left. A Heartbeat counted from 1 s would be due at 31 s,
          // yet the ticks at 55 s and 59 s expect silence, so our Logout has to stop it.
          const SessionCore::Ready ready = core.tick(at, true, at);
          if (ready.close) said = "close";
          // Anything to send is appended to the same text, so an unexpected Heartbeat makes the
          // row fail even when the close is right.
          for (const auto& send : ready.sends) {
            said += send.kind == SessionCore::Ready::Send::Kind::kHeartbeat ? "heartbeat"
                                                                            : "test request";
          }
          break;
        }
        case Do::kLogoutSent:
          core.logoutSent(at, kAnswerTime);
          break;
        case Do::kLogout:
          said = core.logoutReceived() == SessionCore::LogoutAnswer::kOursAnswered
                     ? "ours answered"
                     : "answer and end";
          break;
        case Do::kEnded:
          core.connectionEnded();
          break;
      }
      EXPECT_EQ(said, a.said) << "at " << a.at;
      EXPECT_EQ(core.phase(), a.phase) << "at " << a.at;
    }
  }
}

// Which inbound faults the core refuses, and how: the line, the Reject
// (RefSeqNum, RefTagID, RefMsgType, SessionRejectReason, Text), the Logout
// that ends the session, and whether the number counts. The session is
// RUZU2 (ours) to RUZU, with max_latency 120 s.
TEST(SessionCoreTable, SessionRejects) {
  // A fixed time, passed in as our clock, keeps the latency rows exact and independent of when the
  // test runs.
  const Time now = *parseUTCTimestamp("20261216-12:00:00");
  // A message with this header and a body, '|' for SOH.
  const auto wire = [](std::string_view header, std::string_view body = "55=EURUSD|") {
    std::string out = "8=FIX.4.4|9=99|" + std::string(header) + std::string(body) + "10=000|";
    std::replace(out.begin(), out.end(), '|', '\x01');
    return out;
  };
  using R = SessionRejectReason;
  using Reject = SessionCore::Reject;
  // Equal to the clock above, so rows that use it are 0 s off and can't fail on SendingTime.
  constexpr std::string_view kTime = "52=20261216-12:00:00|";
  // A row without a refusal expects the message to pass. The fields before it are positional, so a
  // row that expects one has to write out both flags as well.
  struct Row {
    const char* name;
    std::string msg;
    bool logonAnswer = false;
    bool taken = false;  // the session takes the type raw
    std::optional<SessionCore::Refusal> refusal;
  };
  const std::string good = wire(fmt::format("35=W|49=RUZU|56=RUZU2|34=7|{}", kTime));
  // Rows with two faults pin which one wins: a missing MsgSeqNum before a foreign CompID, and a
  // foreign CompID before a repeated header tag. 11:57:59 is 121 s before 12:00:00, one more than
  // allowed. On the Logon answer the repeated tag gives a Logout text and isn't counted, while
  // elsewhere it is counted and the session goes on. The raw messages are split after each \x01 so
  // that a following digit doesn't become part of the escape.
  const Row rows[] = {
      {"the session's message", good},
      {"the answer to our Logon", wire(fmt::format("35=A|49=RUZU|56=RUZU2|34=1|{}", kTime)), true},
      {"another FIX version: a Logout alone, not counted",
       "8=FIX.4.2\x01"
       "9=5\x01"
       "35=0\x01"
       "49=RUZU\x01"
       "56=RUZU2\x01"
       "34=7\x01"
       "10=000\x01",
       false, false,
       SessionCore::Refusal{.line = "[FIX] Invalid message from Feed: BeginString FIX.4.2 is not "
                                    "FIX.4.4",
                            .logoutText = "Incorrect BeginString, expected FIX.4.4"}},
      {"no MsgSeqNum: nothing to reject it by",
       wire(fmt::format("35=0|49=RUZU|56=RUZU2|{}", kTime)), false, false,
       SessionCore::Refusal{.line = "[FIX] Invalid message from Feed: MsgSeqNum (34) missing",
                            .logoutText = "MsgSeqNum (34) missing"}},
      {"no MsgSeqNum before foreign CompIDs: the Logout wins",
       wire(fmt::format("35=0|49=EVIL|56=RUZU2|{}", kTime)), false, false,
       SessionCore::Refusal{.line = "[FIX] Invalid message from Feed: MsgSeqNum (34) missing",
                            .logoutText = "MsgSeqNum (34) missing"}},
      {"a foreign SenderCompID: Reject 9, the end, not counted",
       wire(fmt::format("35=W|49=EVIL|56=RUZU2|34=7|{}", kTime)), false, false,
       SessionCore::Refusal{
           .line = "[FIX] CompID problem from Feed: SenderCompID (49) is EVIL, expected RUZU",
           .reject = Reject{"7", "49", "W", R::kCompIDProblem, "SenderCompID must be RUZU"},
           .logoutText = "SenderCompID must be RUZU"}},
      {"a foreign TargetCompID, shown escaped in the line",
       wire(fmt::format("35=0|49=RUZU|56=X\n|34=8|{}", kTime)), false, false,
       SessionCore::Refusal{
           .line = "[FIX] CompID problem from Feed: TargetCompID (56) is X\\x0A, expected RUZU2",
           .reject = Reject{"8", "56", "0", R::kCompIDProblem, "TargetCompID must be RUZU2"},
           .logoutText = "TargetCompID must be RUZU2"}},
      {"foreign CompIDs before a header tag twice: the CompID wins",
       wire(fmt::format("35=0|49=EVIL|56=RUZU2|34=7|49=EVIL|{}", kTime)), false, false,
       SessionCore::Refusal{
           .line = "[FIX] CompID problem from Feed: SenderCompID (49) is EVIL, expected RUZU",
           .reject = Reject{"7", "49", "0", R::kCompIDProblem, "SenderCompID must be RUZU"},
           .logoutText = "SenderCompID must be RUZU"}},
      {"a header tag twice: a Reject, counted, the session goes on",
       wire(fmt::format("35=0|49=RUZU|56=RUZU2|34=7|34=7|{}", kTime)), false, false,
       SessionCore::Refusal{
           .line = "[FIX] Invalid message from Feed: header tag 34 appears more than once",
           .reject =
               Reject{"7", "34", "0", R::kTagAppearsMoreThanOnce, "Tag appears more than once"},
           .counted = true}},
      {"an undefined MsgType", wire(fmt::format("35=ZZ|49=RUZU|56=RUZU2|34=9|{}", kTime)), false,
       false,
       SessionCore::Refusal{
           .line = "[FIX] Invalid message from Feed: invalid MsgType ZZ",
           .reject = Reject{"9", "35", "ZZ", R::kInvalidMsgType, "Invalid MsgType"},
           .counted = true}},
      {"an undefined MsgType the session takes raw",
       wire(fmt::format("35=ZZ|49=RUZU|56=RUZU2|34=9|{}", kTime)), false, true},
      {"PossDupFlag without OrigSendingTime",
       wire(fmt::format("35=8|49=RUZU|56=RUZU2|34=4|43=Y|{}", kTime)), false, false,
       SessionCore::Refusal{
           .line = "[FIX] Invalid message from Feed: PossDupFlag=Y without OrigSendingTime (122)",
           .reject = Reject{"4", "122", "8", R::kRequiredTagMissing, "Required tag missing"},
           .counted = true}},
      {"SendingTime too far off: a Reject, counted, then the end",
       wire("35=0|49=RUZU|56=RUZU2|34=5|52=20261216-11:57:59|"), false, false,
       SessionCore::Refusal{
           .line = "[FIX] Invalid message from Feed: SendingTime 20261216-11:57:59 is 121 s from "
                   "our clock (max_latency 120 s)",
           .reject =
               Reject{"5", "52", "0", R::kSendingTimeAccuracy, "SendingTime accuracy problem"},
           .logoutText = "SendingTime accuracy problem",
           .counted = true}},
      {"the Logon answer: foreign CompIDs come first", wire("35=A|49=EVIL|56=RUZU2|34=1|"), true,
       false,
       SessionCore::Refusal{
           .line = "[FIX] CompID problem from Feed: SenderCompID (49) is EVIL, expected RUZU",
           .reject = Reject{"1", "49", "A", R::kCompIDProblem, "SenderCompID must be RUZU"},
           .logoutText = "SenderCompID must be RUZU"}},
      {"the Logon answer without a MsgSeqNum is let by",
       wire(fmt::format("35=A|49=RUZU|56=RUZU2|{}", kTime)), true},
      {"the Logon answer of another version fails the logon",
       "8=FIX.4.2\x01"
       "9=5\x01"
       "35=A\x01"
       "49=RUZU\x01"
       "56=RUZU2\x01"
       "34=1\x01"
       "10=000\x01",
       true, false,
       SessionCore::Refusal{.line = "[FIX] Invalid message from Feed: BeginString FIX.4.2 is not "
                                    "FIX.4.4",
                            .logoutText = "Incorrect BeginString, expected FIX.4.4"}},
      {"any Reject on the Logon answer fails the logon too",
       wire(fmt::format("35=A|49=RUZU|56=RUZU2|34=1|34=1|{}", kTime)), true, false,
       SessionCore::Refusal{
           .line = "[FIX] Invalid message from Feed: header tag 34 appears more than once",
           .reject =
               Reject{"1", "34", "A", R::kTagAppearsMoreThanOnce, "Tag appears more than once"},
           .logoutText = "Tag appears more than once"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The two CompIDs are given from our side, so they are crossed for an inbound message: its
    // SenderCompID (49) has to be our target RUZU, and its TargetCompID (56) our sender RUZU2.
    const auto refusal = SessionCore::refusal(
        MessageView(r.msg),
        SessionCore::RefusalRules{.name = "Feed",
                                  .senderCompID = "RUZU2",
                                  .targetCompID = "RUZU",
                                  .header = HeaderRules{.beginString = "FIX.4.4",
                                                        .maxLatency = std::chrono::seconds(120),
                                                        .now = now,
                                                        .msgTypeTaken = r.taken},
                                  .logonAnswer = r.logonAnswer});
    // Has to end the test on a mismatch, because the checks below read both optionals. If a
    // refusal came where none was expected, its line is printed to say why.
    ASSERT_EQ(refusal.has_value(), r.refusal.has_value()) << (refusal ? refusal->line : "");
    if (!refusal) continue;
    EXPECT_EQ(refusal->line, r.refusal->line);
    EXPECT_EQ(refusal->reject, r.refusal->reject);
    EXPECT_EQ(refusal->logoutText, r.refusal->logoutText);
    EXPECT_EQ(refusal->counted, r.refusal->counted);
  }

  // A reset below the number expected: a Reject of its NewSeqNo, the
  // session goes on; one at or above it is taken.
  SessionCore core({.patience = kPatience, .name = "Feed"});
  // Makes 10 the number expected, which puts the two resets below exactly at the limit and under
  // it.
  core.load(0, 9);
  // The third argument is the reset's own MsgSeqNum, used only to refer to it in a Reject, as the
  // "12" in the refusal below shows. NewSeqNo 10 equals the number expected and leaves the inbound
  // number at 9.
  EXPECT_FALSE(core.sequenceReset(10, false, "11").refusal.has_value());
  const SessionCore::ResetOutcome low = core.sequenceReset(4, false, "12");
  ASSERT_TRUE(low.refusal.has_value());
  EXPECT_EQ(*low.refusal,
            (SessionCore::Refusal{
                .line = "[FIX] Refused SequenceReset from Feed: NewSeqNo 4 is below the expected "
                        "MsgSeqNum 10",
                .reject = Reject{"12", "36", "4", R::kValueIsIncorrect,
                                 "NewSeqNo 4 is below the expected MsgSeqNum 10"},
                .counted = true}));
  // Still 9 after both resets: the first asked for what was already expected, and the refused one
  // moved nothing.
  EXPECT_EQ(core.inSeqNum(), 9);
}

// Our own number: taken once per message sent, from what the file held,
// back to 0 with a reset, and never past the largest.
TEST(SessionCoreTable, OutboundNumber) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  SessionCore core({.patience = kPatience});
  // The file holds the last number sent, so the first one taken is 42 and not 41.
  core.load(41, 17);
  EXPECT_EQ(core.takeOutSeqNum(), 42);
  EXPECT_EQ(core.takeOutSeqNum(), 43);
  EXPECT_EQ(core.outSeqNum(), 43);
  EXPECT_EQ(core.inSeqNum(), 17);  // the inbound side is its own
  // Resets both directions; the inbound side of the same call is covered by the hand-over table.
  core.reset();
  EXPECT_EQ(core.outSeqNum(), 0);
  EXPECT_EQ(core.takeOutSeqNum(), 1);
  // One below the largest, so the first take reaches the limit and the second would go past it.
  core.load(kMax - 1, 0);
  EXPECT_EQ(core.takeOutSeqNum(), kMax);
  // Stays at the largest value, since adding 1 to it would overflow a signed integer, which is
  // undefined behaviour in C++.
  EXPECT_EQ(core.takeOutSeqNum(), kMax);
}

// What a peer's ResendRequest is served for, with 10 our last number sent.
TEST(SessionCoreTable, ServedResendRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    const char* name;
    int64_t beginSeqNo, endSeqNo, lastSent;
    // An empty range is not brought into one fixed form: 12 to 10, 5 to 3 and 5 to -1 come back as
    // they are, so a caller has to compare begin with end and not look for zeros.
    int64_t begin, end;  // served; none when begin > end
  };
  // The start is raised to at least 1, and an end of 0 or beyond the last sent becomes the last
  // sent. So 3 to 99 is served as 3 to 10, and 12 to 0 becomes 12 to 10, which is empty. With
  // nothing sent, 1 to 0 is empty in the same way. The extreme values check that the limits are
  // applied without overflow.
  const Row rows[] = {
      {"a range within what was sent", 3, 5, 10, 3, 5},
      {"EndSeqNo 0: through the last sent", 1, 0, 10, 1, 10},
      {"past the last sent: cut there", 3, 99, 10, 3, 10},
      {"the largest EndSeqNo", 1, kMax, 10, 1, 10},
      {"BeginSeqNo 0 or below starts at 1", 0, 5, 10, 1, 5},
      {"the smallest BeginSeqNo", kMin, kMax, 10, 1, 10},
      {"one number", 7, 7, 10, 7, 7},
      {"the last one only", 10, 0, 10, 10, 10},
      {"BeginSeqNo past the last sent: nothing", 12, 0, 10, 12, 10},
      {"EndSeqNo below BeginSeqNo: nothing", 5, 3, 10, 5, 3},
      {"a negative EndSeqNo: nothing", 5, -1, 10, 5, -1},
      {"nothing sent yet: nothing", 1, 0, 0, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto range = SessionCore::servedRange(r.beginSeqNo, r.endSeqNo, r.lastSent);
    EXPECT_EQ(range.begin, r.begin);
    EXPECT_EQ(range.end, r.end);
  }
}

}  // namespace
}  // namespace fix
