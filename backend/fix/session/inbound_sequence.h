// InboundSequence: the inbound sequence rules of one session as a state
// machine without I/O. Given a message's MsgSeqNum, PossDupFlag and
// MsgType, it answers deliver, hold, duplicate or too low, and when a gap
// opens, the range to ask for with a ResendRequest. The caller does the
// logging, the handling and the sending, and holds the session's lock
// across each call.
//
// The expected number stays at the first missing one until the gap is
// filled, by resent copies or a gap fill, so a range lost with the
// connection or the process is asked for again by the next logon's first
// message. Messages above the gap are held, in memory and bounded, and come
// back out in order once it is filled.
//
// `last` is the session's InSeqNum: the last number handled in order. It is
// the caller's (it is saved, shown and set by resets), and every call that
// may move it takes it by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fix {

class InboundSequence {
 public:
  using Clock = std::chrono::steady_clock;

  // Held messages at most. Past it, later messages are let go: they stay
  // above the expected number, so they are asked for again once the gap
  // below them is filled.
  static constexpr size_t kMaxHeld = 10000;

  enum class Verdict {
    kDeliver,    // the number expected: `last` moves to it; handle it
    kHold,       // above: held until the gap below it is filled
    kDuplicate,  // below, a possible duplicate: already handed over
    kTooLow,     // below without PossDupFlag: a fatal sequence error
  };
  struct Decision {
    Verdict verdict = Verdict::kDeliver;
    int64_t expected = 0;  // the number expected when the message came
    int64_t received = 0;  // its MsgSeqNum
    // Handle it now although it is held: a message about the link itself
    // (Heartbeat, TestRequest, ResendRequest, Logon, Logout) must not wait
    // behind a resend, and a refused message gets its Reject at once.
    bool handleNow = false;
    // A ResendRequest to send for BeginSeqNo..EndSeqNo (0: none).
    int64_t resendFrom = 0;
    int64_t resendTo = 0;
    bool letGo = false;  // held messages at their bound: this one was not kept
  };

  // `patience`: how long an unanswered ResendRequest is awaited before the
  // next message above the gap asks again. `chunk`: the most numbers one
  // ResendRequest asks for (0: a whole gap at once); a larger gap is asked
  // for part by part, each once the one before is filled.
  explicit InboundSequence(Clock::duration patience, int64_t chunk = 0)
      : patience_(patience), chunk_(chunk) {}

  // Whether a message of this type is handled when it arrives, even above
  // a gap.
  static bool answeredAhead(std::string_view msgType);

  // Decides on a message. A held message is kept (its bytes, or only a
  // mark when it is handled now). A `refused` message (one that gets a
  // session Reject) is numbered like any other but never handled: above a
  // gap only its mark is kept, so its number is passed over in turn.
  Decision receive(int64_t& last, int64_t msgSeqNum, bool possDup, std::string_view msgType,
                   std::string_view msg, Clock::time_point now, bool refused = false);

  // What follows once `last` has moved (a delivery, a gap fill): the next
  // held message in order, to handle (its bytes empty when it was handled
  // when it came), or a range still missing below the held ones to ask for.
  struct Next {
    std::optional<int64_t> heldSeq;  // `last` has moved to it
    std::string msg;
    bool handled = false;
    int64_t resendFrom = 0;
    int64_t resendTo = 0;
    // With a ResendRequest: the held message the gap lies below, and
    // whether the request is the next part of a gap already seen.
    int64_t above = 0;
    bool nextPart = false;
  };
  Next next(int64_t& last, Clock::time_point now);

  // A SequenceReset: with GapFill it covers numbers up to NewSeqNo - 1 and
  // only moves forward; a reset moves forward too. False when NewSeqNo is
  // below the number expected: a reset that is refused (a gap fill below
  // it covers numbers already received, and is true).
  bool sequenceReset(int64_t& last, int64_t newSeqNo, bool gapFill);

  // A ResendRequest we sent for ..endSeqNo could not be written: nothing is
  // awaited, and the next message above the gap asks again.
  void resendFailed(int64_t endSeqNo);

  // A new connection, or numbers reset: nothing is held or awaited.
  void clear();

  size_t held() const { return held_.size(); }

 private:
  struct Held {
    std::string msg;
    bool handled = false;
  };
  // Awaits a ResendRequest for from..to (cut to the chunk size); returns
  // the EndSeqNo asked for.
  int64_t ask(int64_t from, int64_t to, Clock::time_point now);

  std::map<int64_t, Held> held_;
  // The EndSeqNo of the ResendRequest still awaited (0: none), and when it
  // was asked for.
  int64_t awaitedEnd_ = 0;
  Clock::time_point askedAt_{};
  Clock::duration patience_;
  int64_t chunk_;
  // The end of the gap being asked for part by part (0: none).
  int64_t gapEnd_ = 0;
};

}  // namespace fix
