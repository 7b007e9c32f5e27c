// SessionCore: a session's rules with no locks, threads, clock or I/O. It
// owns the inbound numbers and the inbound sequence rules
// (InboundSequence), the watch over a logged-on connection's Heartbeats and
// the peer's silence (HeartbeatWatch), and the range a peer's
// ResendRequest is served for. The facts of a message and the time go in,
// and what to do comes out as a value: deliver, hold, duplicate or too low,
// the held messages now in turn, a ResendRequest to send, the number the
// sequence file must hold, a refused reset's Reject text, what a reset
// abandons; and, from a tick, a Ready: the session messages to send (as
// data the caller encodes) and a disconnect with its line. The caller
// logs, sends and saves.
//
// Not thread-safe: its session holds its `mu` across every call, and is
// the only one that calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/text.h"
#include "fix/codec/message_view.h"
#include "fix/session/header_check.h"
#include "fix/session/heartbeat_watch.h"
#include "fix/session/inbound_sequence.h"
#include "fix/session/session_reject_reason.h"

namespace fix {

class SessionCore {
 public:
  using Clock = InboundSequence::Clock;
  using Decision = InboundSequence::Decision;
  using Next = InboundSequence::Next;

  struct Settings {
    // How long an unanswered ResendRequest is awaited before the next
    // message above the gap asks again.
    Clock::duration patience{};
    // The most numbers one ResendRequest asks for (0: a whole gap at once).
    int64_t resendChunk = 0;
    // Our Heartbeat period, and the share of it the peer may be silent
    // before it is sent a TestRequest (see heartbeat_watch.h).
    Clock::duration heartbeat{};
    int silencePercent = 120;
    std::string name;  // the session's, for the lines the core writes
  };
  explicit SessionCore(Settings settings)
      : settings_(std::move(settings)), inbound_(settings_.patience, settings_.resendChunk) {}

  // What the caller is to do after a tick, as data.
  struct Ready {
    // A session message to send; the caller encodes, numbers and writes it.
    struct Send {
      enum class Kind { kHeartbeat, kTestRequest };
      Kind kind = Kind::kHeartbeat;
      // The TestReqID (112): of our TestRequest, or of the peer's that a
      // Heartbeat answers (none on a periodic one).
      std::string testReqID;
      bool operator==(const Send&) const = default;
    };
    std::vector<Send> sends;
    // The connection ends: the line to log and the Logout's Text.
    struct Disconnect {
      std::string line;
      std::string logoutText;
      bool operator==(const Disconnect&) const = default;
    };
    std::optional<Disconnect> disconnect;
    // The connection closes with nothing more sent: the answer to our
    // Logout has come or its deadline has passed, or the answer to our
    // Logon is past its deadline.
    bool close = false;
    bool empty() const { return sends.empty() && !disconnect && !close; }
  };

  // The last inbound number handled in order: every message up to it has
  // been dispatched, and the next one expected is inSeqNum() + 1.
  int64_t inSeqNum() const { return inSeqNum_; }
  // The last inbound number whose records are on their queues: what the
  // sequence file holds, so that a message is never counted before it has
  // been handed over (a crash may bring it again, never lose it).
  int64_t inSeqNumHandedOver() const { return handedOver_; }
  size_t held() const { return inbound_.held(); }

  // ---- The numbers at rest ----

  // The numbers read from the sequence file (0 when there is none): our
  // last number sent, and the inbound one past which nothing was handled
  // or handed over.
  void load(int64_t outSeqNum, int64_t inSeqNum);

  // ---- The outbound number ----

  // Our last number sent.
  int64_t outSeqNum() const { return outSeqNum_; }
  // The number of the message about to be sent, which counts as sent from
  // now on; the sequence file must then hold it.
  int64_t takeOutSeqNum() {
    outSeqNum_ = addSaturating(outSeqNum_, 1);
    return outSeqNum_;
  }
  // What a reset of the numbers abandons: the messages received past the
  // last one handed over (in this run, on any connection), which the
  // counterparty can no longer resend. MsgSeqNum from..to when count > 0.
  struct Abandoned {
    int64_t count = 0;
    int64_t from = 0;
    int64_t to = 0;
  };
  // Numbers start again from 0 both ways, nothing is held or awaited; the
  // sequence file must then hold 0 and 0.
  Abandoned reset();

  // ---- A message ----

  // The facts of one inbound message the sequence rules read.
  struct Message {
    int64_t msgSeqNum = 0;
    bool possDup = false;  // PossDupFlag (43) is Y
    std::string_view msgType;
    std::string_view bytes;  // kept when the message is held
    // Gets a session Reject: numbered like any other, never handled.
    bool refused = false;
    // A SequenceReset with GapFillFlag Y, and its NewSeqNo.
    bool gapFill = false;
    int64_t newSeqNo = 0;
  };
  Decision receive(const Message& msg, Clock::time_point now);
  // One inbound message, the way the reader steps it: the decision, and
  // when it is delivered, what follows it at once (as next()), so that a
  // message with nothing held above it takes one call. A gap fill in turn
  // (not refused) has moved the expected number before that, and needs no
  // sequenceReset() of its own.
  struct Stepped : Decision {
    Next next;
    bool gapFillApplied = false;
  };
  Stepped step(const Message& msg, Clock::time_point now);
  // What follows once the expected number has moved (a delivery, a gap
  // fill): the next held message in turn, or a range still missing below
  // the held ones. Call again while it returns a held message.
  Next next(Clock::time_point now);
  // The ResendRequest for ..endSeqNo could not be written: nothing is
  // awaited, and the next message above the gap asks again.
  void resendFailed(int64_t endSeqNo) { inbound_.resendFailed(endSeqNo); }

  // ---- Session Rejects ----

  // A session Reject (35=3) to send. Each field but the reason is left out
  // of it when empty, except RefSeqNum, which FIX requires: 0 when the
  // message had no MsgSeqNum.
  struct Reject {
    std::string refSeqNum;         // 45: the message's MsgSeqNum
    std::string refTagID;          // 371: the field at fault
    std::string refMsgType;        // 372: the message's MsgType
    SessionRejectReason reason{};  // 373
    std::string text;              // 58
    bool operator==(const Reject&) const = default;
  };
  // What the session's rules make of an inbound message they refuse: the
  // line to log first, the Reject to send (none when a Logout alone
  // answers), and the Logout's Text when the session ends after it.
  // `counted`: the message's number counts as received, so it goes through
  // the sequence rules (refused) and its Reject goes out when they take it
  // in turn; otherwise the message is not counted and the session ends.
  struct Refusal {
    std::string line;
    std::optional<Reject> reject;
    std::optional<std::string> logoutText;
    bool counted = false;
    bool operator==(const Refusal&) const = default;
  };
  // What the refusal of a message is held against: who the session is, its
  // header rules (BeginString, max_latency, the time now, a type it takes
  // raw), and whether the message is the answer to our Logon, which any
  // breach fails but a missing or unreadable MsgSeqNum (warned of as the
  // sequence rules read it).
  struct RefusalRules {
    std::string_view name;          // the session's, for the lines
    std::string_view senderCompID;  // ours: the message's TargetCompID (56)
    std::string_view targetCompID;  // the counterparty's: its SenderCompID (49)
    HeaderRules header;
    bool logonAnswer = false;
  };
  // Whether the message's header or CompIDs call for a Reject or a Logout,
  // and which. On a logged-on connection a broken BeginString or MsgSeqNum
  // comes first (a Logout, not counted), then CompIDs (a Reject, reason 9,
  // and the end), then the other header rules (a Reject; some end the
  // session too). Pure: it reads only the message and the rules, so the
  // reader asks it without the session's lock.
  static std::optional<Refusal> refusal(const MessageView& msg, const RefusalRules& rules);

  // A SequenceReset: with GapFill it only moves the expected number
  // forward; a reset moves it forward too, and one below it is refused
  // (it would let replayed messages through as new), the number kept, and
  // answered with a Reject (NewSeqNo, reason 5) naming `refSeqNum`, its
  // MsgSeqNum. The session goes on.
  struct ResetOutcome {
    bool refused = false;
    std::string rejectText;  // the Reject's Text (58) when refused
    std::optional<Refusal> refusal;
  };
  ResetOutcome sequenceReset(int64_t newSeqNo, bool gapFill, std::string_view refSeqNum = {});

  // ---- Hand-over ----

  // The records of the messages up to inSeqNum() are on their queues: the
  // number the sequence file must now hold, or none when it holds it
  // already.
  std::optional<int64_t> handedOver();
  // The hand-over was not taken: the messages past the last one handed
  // over count as never received, so the next logon asks for them again.
  void notHandedOver();

  // ---- Logon ----

  // The Logon answer has come on a new connection: nothing is held or
  // awaited from the last one. A counterparty that resets numbers its
  // answer 1; when our own reset has not noted what it abandons already
  // (`ourReset`), this one does.
  std::optional<Abandoned> logonAnswered(bool peerReset, bool ourReset);
  // The Logon answer was a Logon and has been through the sequence rules:
  // the number the sequence file must hold.
  int64_t loggedOn(bool peerReset);
  // What the answer to our Logon means: logged on; a Logon numbered too low
  // (the counterparty lost track of its numbers: FIX ends the session with
  // a Logout that says why); or a logon that failed (a Logout, a Reject or
  // anything else in its place). `decision`: the sequence rules' on the
  // answer, none when it was not stepped (a resetting answer, or one with
  // no usable number).
  struct LogonOutcome {
    enum class Kind { kLoggedOn, kLogout, kFailed };
    Kind kind = Kind::kLoggedOn;
    std::string text;  // kLogout: the Logout's Text; kFailed: the logon's error
  };
  static LogonOutcome logonOutcome(std::string_view msgType, std::string_view text,
                                   const std::optional<Decision>& decision);

  // ---- The logged-on connection's timers ----

  // A logged-on connection's reader starts at `now`: our Heartbeats fall
  // due every period from it, and the peer's silence counts from it.
  void connectionStarted(Clock::time_point now);
  // The connection's end is claimed without a Logout of ours: no
  // Heartbeat or TestRequest follows.
  void loggingOut();
  // The turn at `now`; `heard`: a complete message came since the last
  // turn, `lastHeard` when the last one came. What is due: the close of a
  // connection whose awaited answer has come or is late (a Logout's) or is
  // late (a Logon's); a TestRequest to a silent peer (or the end, when one
  // went unanswered for a period), then our Heartbeat. What it asks for
  // counts as sent.
  Ready tick(Clock::time_point now, bool heard, Clock::time_point lastHeard);
  // How long the reader's next read may wait: until something falls due,
  // or `idle` when that is sooner.
  Clock::time_point readDeadline(Clock::time_point now, Clock::duration idle,
                                 Clock::time_point lastHeard) const;

  // A message numbered too low without PossDupFlag: the peer has lost
  // track of its numbers, which FIX treats as fatal. The line of the
  // session `name` and the Logout's Text.
  static Ready::Disconnect tooLow(const Decision& decision, std::string_view name);

  // ---- Session messages from the peer ----

  // A TestRequest is answered with a Heartbeat that carries its TestReqID.
  static Ready testRequest(std::string_view testReqID);

  // ---- The Logon and Logout phases ----

  enum class Phase {
    kNotConnected,
    kLogonSent,  // our Logon is out, its answer awaited until its deadline
    kLoggedOn,
    kLogoutSent,      // our Logout is out, its answer awaited until its deadline
    kLogoutReceived,  // the peer's Logout came first: ours answers it and ends
  };
  Phase phase() const { return phase_; }
  // Our Logon is out at `now`: its answer is awaited until the deadline
  // returned, which the read of it keeps, and a tick past it closes.
  Clock::time_point logonSent(Clock::time_point now, Clock::duration timeout);
  // What the answer to our Logon means (logonOutcome); any answer but a
  // Logon ends the attempt. loggedOn() completes a Logon's.
  LogonOutcome logonAnswer(std::string_view msgType, std::string_view text,
                           const std::optional<Decision>& decision);
  // Our Logout is out at `now`, from whichever thread sent it (under the
  // session's lock): no Heartbeat or TestRequest follows it, and its
  // answer is awaited until `now + timeout`, after which a tick closes.
  // When it answers the peer's Logout, nothing is awaited.
  void logoutSent(Clock::time_point now, Clock::duration timeout);
  // The peer's Logout. In answer to ours, the next tick closes once what
  // came before it is handed over; otherwise the peer ends the session: we
  // answer with our Logout and end the connection.
  enum class LogoutAnswer { kOursAnswered, kAnswerAndEnd };
  LogoutAnswer logoutReceived();
  // The connection is gone, whoever ended it.
  void connectionEnded() { phase_ = Phase::kNotConnected; }

  // ---- The peer's ResendRequest ----

  // The numbers a peer's ResendRequest for BeginSeqNo..EndSeqNo is served
  // for, `lastSent` being our last number: EndSeqNo 0 means through it, and
  // numbers never sent are not served, so a huge EndSeqNo cannot keep the
  // walk busy; MsgSeqNum 0 does not exist. Empty when begin > end.
  struct ResendRange {
    int64_t begin = 0;
    int64_t end = 0;
  };
  static ResendRange servedRange(int64_t beginSeqNo, int64_t endSeqNo, int64_t lastSent);

  // Test seams: one number set, as if the session had moved it.
  void setOutSeqNumForTest(int64_t n) { outSeqNum_ = n; }
  void setInSeqNumForTest(int64_t n) { inSeqNum_ = n; }
  void setInSeqNumHandedOverForTest(int64_t n) { handedOver_ = n; }

 private:
  // Notes what a reset abandons, and forgets the numbers not handed over.
  Abandoned abandon();

  const Settings settings_;
  int64_t outSeqNum_ = 0;
  int64_t inSeqNum_ = 0;
  int64_t handedOver_ = 0;
  // The highest number handled on a connection whose records were then
  // not handed over: the next logon asks for them again, and a reset
  // abandons them.
  int64_t notHandedOver_ = 0;
  // Messages held above a gap and the ResendRequest awaited.
  InboundSequence inbound_;
  // The timers of the logged-on connection; none before its reader starts.
  std::optional<HeartbeatWatch> watch_;
  // Numbers the TestReqIDs of our TestRequests, across connections.
  uint64_t testRequests_ = 0;
  Phase phase_ = Phase::kNotConnected;
  // When the answer awaited in kLogonSent or kLogoutSent is late.
  Clock::time_point answerDeadline_{};
  bool logoutAnswered_ = false;
};

}  // namespace fix
