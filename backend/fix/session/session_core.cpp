// The inbound side of the session's rules (SessionCore): its numbers, the
// hand-over bookkeeping, sequence resets and the Logon's numbers.
#include "fix/session/session_core.h"

#include <fmt/format.h>

#include <algorithm>

#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/session/comp_ids.h"

namespace fix {

// The number handed over starts level with the inbound one, so handedOver() has nothing to report
// and abandon() counts nothing until a message moves inSeqNum_.
void SessionCore::load(int64_t outSeqNum, int64_t inSeqNum) {
  outSeqNum_ = outSeqNum;
  inSeqNum_ = inSeqNum;
  handedOver_ = inSeqNum;
}

// Works out which messages were received but never handed over. notHandedOver() rolls inSeqNum_
// back, so the higher mark it left counts too: with handedOver_ 7, inSeqNum_ back at 7 and a mark
// of 10, the result is 3 messages, 8 to 10. The mark is spent here, so a later call does not
// report it again.
SessionCore::Abandoned SessionCore::abandon() {
  const int64_t last = std::max(inSeqNum_, notHandedOver_);
  notHandedOver_ = 0;
  // The difference can be negative: once logonAnswered() has set inSeqNum_ to 0 while handedOver_
  // is still 9, it is -9, which counts as nothing abandoned.
  const int64_t count = std::max<int64_t>(0, last - handedOver_);
  if (count == 0) return {};
  return Abandoned{.count = count, .from = handedOver_ + 1, .to = last};
}

// abandon() must run before the numbers are cleared, since it computes its range from them. They
// hold the last number used, so 0 makes the next one 1 in both directions. The phase and the
// heartbeat watch stay as they are.
SessionCore::Abandoned SessionCore::reset() {
  const Abandoned abandoned = abandon();
  outSeqNum_ = 0;
  inSeqNum_ = 0;
  handedOver_ = 0;
  inbound_.clear();
  return abandoned;
}

SessionCore::Decision SessionCore::receive(const Message& msg, Clock::time_point now) {
  return inbound_.receive(inSeqNum_, msg.msgSeqNum, msg.possDup, msg.msgType, msg.bytes, now,
                          msg.refused);
}

// Takes one message through its number check and, only if it is to be delivered now, says what
// follows it. Any other verdict returns early with neither a gap fill applied nor `next` set.
SessionCore::Stepped SessionCore::step(const Message& msg, Clock::time_point now) {
  Stepped out{receive(msg, now)};
  if (out.verdict != InboundSequence::Verdict::kDeliver) return out;
  // The gap fill is applied before next() is asked, so that what follows is decided from the
  // numbers after the fill. The flag tells the handler not to apply it a second time.
  if (msg.gapFill && !msg.refused) {
    (void)inbound_.sequenceReset(inSeqNum_, msg.newSeqNo, /*gapFill=*/true);
    out.gapFillApplied = true;
  }
  out.next = next(now);
  return out;
}

SessionCore::Next SessionCore::next(Clock::time_point now) { return inbound_.next(inSeqNum_, now); }

SessionCore::ResetOutcome SessionCore::sequenceReset(int64_t newSeqNo, bool gapFill,
                                                     std::string_view refSeqNum) {
  // Taken before the call below, so the refusal quotes the number that was expected when the reset
  // arrived. With inSeqNum_ 9 and NewSeqNo 5 the text reads "NewSeqNo 5 is below the expected
  // MsgSeqNum 10". The saturating add keeps the highest int64_t from overflowing.
  const int64_t expected = addSaturating(inSeqNum_, 1);
  if (inbound_.sequenceReset(inSeqNum_, newSeqNo, gapFill)) return {};
  std::string text =
      fmt::format("NewSeqNo {} is below the expected MsgSeqNum {}", newSeqNo, expected);
  Refusal refusal{
      .line = fmt::format("[FIX] Refused SequenceReset from {}: {}", settings_.name, text),
      .reject = Reject{.refSeqNum = std::string(refSeqNum),
                       .refTagID = std::string(tag::NewSeqNo),
                       .refMsgType = std::string(msgtype::SequenceReset),
                       .reason = SessionRejectReason::kValueIsIncorrect,
                       .text = text},
      .counted = true};
  // `text` may be moved only here, after the refusal has taken its own copies for the line and the
  // Reject.
  return ResetOutcome{
      .refused = true, .rejectText = std::move(text), .refusal = std::move(refusal)};
}

namespace {

// The refusal of a message whose header breaks a rule: the line, and the
// Reject unless a Logout alone answers.
SessionCore::Refusal headerRefusal(const MessageView& msg, std::string_view name,
                                   const HeaderProblem& problem) {
  using Answer = HeaderProblem::Answer;
  SessionCore::Refusal out{
      .line = fmt::format("[FIX] Invalid message from {}: {}", name, problem.detail)};
  // kLogout gives a Logout text alone and is not counted; kReject gives a Reject alone and is
  // counted; the remaining answer gives both and is counted.
  if (problem.answer != Answer::kLogout) {
    out.reject = SessionCore::Reject{.refSeqNum = std::string(msg.get(tag::MsgSeqNum)),
                                     .refTagID = std::string(problem.refTagID),
                                     .refMsgType = std::string(msg.get(tag::MsgType)),
                                     .reason = problem.reason,
                                     .text = problem.text};
  }
  if (problem.answer != Answer::kReject) out.logoutText = problem.text;
  out.counted = problem.answer != Answer::kLogout;
  return out;
}

// The refusal of a message that is not the session's: a Reject naming the
// CompID at fault, and the end of the session.
SessionCore::Refusal compIDRefusal(const MessageView& msg, std::string_view name,
                                   const CompIDProblem& problem) {
  // The same text goes into the Reject and the Logout. It names only the value expected; what the
  // peer sent appears in the log line alone, escaped because it is outside input.
  std::string text = fmt::format("{} must be {}", problem.name, problem.expected);
  return SessionCore::Refusal{
      .line = fmt::format("[FIX] CompID problem from {}: {} ({}) is {}, expected {}", name,
                          problem.name, problem.tag, Escaped{problem.received}, problem.expected),
      .reject = SessionCore::Reject{.refSeqNum = std::string(msg.get(tag::MsgSeqNum)),
                                    .refTagID = std::string(problem.tag),
                                    .refMsgType = std::string(msg.get(tag::MsgType)),
                                    .reason = SessionRejectReason::kCompIDProblem,
                                    .text = text},
      .logoutText = text};
}

}  // namespace

// Decides which breach is answered when a message has several. After logon, a header problem that
// calls for a Logout alone comes first, then a foreign CompID, then the other header problems.
std::optional<SessionCore::Refusal> SessionCore::refusal(const MessageView& msg,
                                                         const RefusalRules& rules) {
  using Answer = HeaderProblem::Answer;
  const std::optional<HeaderProblem> problem = checkHeader(msg, rules.header);
  const std::optional<CompIDProblem> foreign =
      findCompIDProblem(rules.senderCompID, rules.targetCompID, msg);
  if (rules.logonAnswer) {
    // Any breach fails the logon, with a Logout that says why.
    if (foreign) return compIDRefusal(msg, rules.name, *foreign);
    // A Logon answer whose only reported problem is a MsgSeqNum that calls for a Logout is not
    // refused here; its number is left to the caller.
    if (!problem || (problem->answer == Answer::kLogout && problem->refTagID == tag::MsgSeqNum)) {
      return std::nullopt;
    }
    Refusal out = headerRefusal(msg, rules.name, *problem);
    out.logoutText = problem->text;
    out.counted = false;
    return out;
  }
  if (problem && problem->answer == Answer::kLogout)
    return headerRefusal(msg, rules.name, *problem);
  if (foreign) return compIDRefusal(msg, rules.name, *foreign);
  if (problem) return headerRefusal(msg, rules.name, *problem);
  return std::nullopt;
}

// Gives the number to save, and only when it has changed since the last call, so a reader that
// calls this every turn causes no needless saves.
std::optional<int64_t> SessionCore::handedOver() {
  if (handedOver_ == inSeqNum_) return std::nullopt;
  handedOver_ = inSeqNum_;
  return handedOver_;
}

// Makes the messages past the last hand-over count as not received. With inSeqNum_ 10 and
// handedOver_ 7, the next expected becomes 8 and the mark keeps 10 for abandon(). The max keeps
// that 10 if a later attempt fails at 9.
void SessionCore::notHandedOver() {
  notHandedOver_ = std::max(notHandedOver_, inSeqNum_);
  inSeqNum_ = handedOver_;
}

void SessionCore::connectionStarted(Clock::time_point now) {
  watch_.emplace(settings_.heartbeat, settings_.silencePercent, now);
}

void SessionCore::loggingOut() {
  if (watch_) watch_->loggingOut();
}

// One turn of the timers: it only returns what to do, and the caller sends or closes. The phase
// deadlines come first, since a Logon still unanswered must not lead to Heartbeats or
// TestRequests.
SessionCore::Ready SessionCore::tick(Clock::time_point now, bool heard,
                                     Clock::time_point lastHeard) {
  Ready ready;
  switch (phase_) {
    case Phase::kLogonSent:
      if (now >= answerDeadline_) {
        phase_ = Phase::kNotConnected;
        ready.close = true;
      }
      return ready;
    case Phase::kLogoutSent:
      // Until the answer or the deadline, the switch is left by `break`, so the heartbeat watch
      // below keeps running while we wait for the peer's Logout.
      if (logoutAnswered_ || now >= answerDeadline_) {
        ready.close = true;
        return ready;
      }
      break;
    case Phase::kNotConnected:
    case Phase::kLoggedOn:
    case Phase::kLogoutReceived:
      break;
  }
  // There is no watch between logonAnswered() and connectionStarted().
  if (!watch_) return ready;
  // Must come before timedOut(), so that this turn's verdict on silence takes the input into
  // account.
  if (heard) watch_->heard();
  switch (watch_->timedOut(now, lastHeard)) {
    case HeartbeatWatch::Silence::kDead:
      ready.disconnect = Ready::Disconnect{
          .line =
              fmt::format("[FIX] No answer to TestRequest from {}, disconnecting", settings_.name),
          .logoutText = "No answer to TestRequest"};
      return ready;
    case HeartbeatWatch::Silence::kAsk:
      // Leaves the switch rather than returning, so a Heartbeat that is due goes out in the same
      // turn, after the TestRequest.
      ready.sends.push_back(Ready::Send{.kind = Ready::Send::Kind::kTestRequest,
                                        .testReqID = fmt::format("TEST-{}", ++testRequests_)});
      break;
    case HeartbeatWatch::Silence::kNothing:
      break;
  }
  if (watch_->heartbeatDue(now)) {
    // Marked as sent when it is handed out, not when it is written, so the caller must send it or
    // end the connection.
    watch_->heartbeatSent();
    ready.sends.push_back(Ready::Send{.kind = Ready::Send::Kind::kHeartbeat});
  }
  return ready;
}

SessionCore::Clock::time_point SessionCore::readDeadline(Clock::time_point now,
                                                         Clock::duration idle,
                                                         Clock::time_point lastHeard) const {
  Clock::time_point deadline = watch_ ? watch_->readDeadline(now, idle, lastHeard) : now + idle;
  // Without this the reader could sleep past the Logout deadline: if the watch allows 30 s and the
  // answer is due in 2 s, the read must end after 2 s for tick() to close in time.
  if (phase_ == Phase::kLogoutSent) deadline = std::min(deadline, answerDeadline_);
  return deadline;
}

std::optional<SessionCore::Abandoned> SessionCore::logonAnswered(bool peerReset, bool ourReset) {
  inbound_.clear();
  watch_.reset();
  std::optional<Abandoned> abandoned;
  // Must precede the zeroing below, which would lose the range. When we asked for the reset too,
  // nothing is reported here, as reset() does its own abandon().
  if (peerReset && !ourReset) abandoned = abandon();
  if (peerReset) inSeqNum_ = 0;
  return abandoned;
}

int64_t SessionCore::loggedOn(bool peerReset) {
  phase_ = Phase::kLoggedOn;
  // The Logon answer itself took number 1 of the new sequence, so the next message expected is 2.
  if (peerReset) inSeqNum_ = 1;
  handedOver_ = inSeqNum_;
  return handedOver_;
}

SessionCore::Ready::Disconnect SessionCore::tooLow(const Decision& decision,
                                                   std::string_view name) {
  return Ready::Disconnect{
      .line = fmt::format(
          "[FIX] Sequence error for {}: sequence number too low: expected {}, got {} (no "
          "PossDupFlag)",
          name, decision.expected, decision.received),
      .logoutText = fmt::format("MsgSeqNum too low, expecting {} but received {}",
                                decision.expected, decision.received)};
}

SessionCore::LogonOutcome SessionCore::logonOutcome(std::string_view msgType, std::string_view text,
                                                    const std::optional<Decision>& decision) {
  using Kind = LogonOutcome::Kind;
  if (msgType == msgtype::Logon) {
    // Only a number that is too low fails the logon; one that is too high still logs on. The name
    // is left empty because just the Logout text is used, not the log line.
    if (decision && decision->verdict == InboundSequence::Verdict::kTooLow) {
      return LogonOutcome{.kind = Kind::kLogout, .text = tooLow(*decision, "").logoutText};
    }
    return LogonOutcome{};
  }
  if (msgType == msgtype::Logout) {
    return LogonOutcome{.kind = Kind::kFailed,
                        .text = fmt::format("received Logout: {}", Escaped{text})};
  }
  if (msgType == msgtype::Reject) {
    return LogonOutcome{.kind = Kind::kFailed,
                        .text = fmt::format("received Reject: {}", Escaped{text})};
  }
  return LogonOutcome{.kind = Kind::kFailed,
                      .text = fmt::format("unexpected response type: {}", Escaped{msgType})};
}

SessionCore::Ready SessionCore::testRequest(std::string_view testReqID) {
  Ready ready;
  ready.sends.push_back(
      Ready::Send{.kind = Ready::Send::Kind::kHeartbeat, .testReqID = std::string(testReqID)});
  return ready;
}

SessionCore::Clock::time_point SessionCore::logonSent(Clock::time_point now,
                                                      Clock::duration timeout) {
  phase_ = Phase::kLogonSent;
  logoutAnswered_ = false;
  answerDeadline_ = now + timeout;
  return answerDeadline_;
}

SessionCore::LogonOutcome SessionCore::logonAnswer(std::string_view msgType, std::string_view text,
                                                   const std::optional<Decision>& decision) {
  LogonOutcome outcome = logonOutcome(msgType, text, decision);
  // Success leaves the phase at kLogonSent; loggedOn() moves it on.
  if (outcome.kind != LogonOutcome::Kind::kLoggedOn) phase_ = Phase::kNotConnected;
  return outcome;
}

void SessionCore::logoutSent(Clock::time_point now, Clock::duration timeout) {
  loggingOut();
  // After the peer's Logout ours is the answer, so none is awaited. A second Logout of ours must
  // not push back the deadline already running.
  if (phase_ == Phase::kLogoutReceived || phase_ == Phase::kLogoutSent) return;
  phase_ = Phase::kLogoutSent;
  logoutAnswered_ = false;
  answerDeadline_ = now + timeout;
}

// If ours is outstanding, this only sets a flag and the next tick() closes. Otherwise the phase
// records that the peer began, which keeps logoutSent() from waiting for an answer to our reply.
SessionCore::LogoutAnswer SessionCore::logoutReceived() {
  if (phase_ == Phase::kLogoutSent) {
    logoutAnswered_ = true;
    return LogoutAnswer::kOursAnswered;
  }
  phase_ = Phase::kLogoutReceived;
  return LogoutAnswer::kAnswerAndEnd;
}

// An end of 0 means everything up to the last sent. With lastSent 12, a request for 5 to 0 becomes
// 5 to 12, and -3 to 20 becomes 1 to 12. The begin has no upper cap: 15 to 0 becomes 15 to 12, a
// range holding no message.
SessionCore::ResendRange SessionCore::servedRange(int64_t beginSeqNo, int64_t endSeqNo,
                                                  int64_t lastSent) {
  if (endSeqNo == 0 || endSeqNo > lastSent) endSeqNo = lastSent;
  if (beginSeqNo < 1) beginSeqNo = 1;
  return ResendRange{.begin = beginSeqNo, .end = endSeqNo};
}

}  // namespace fix
