// HeartbeatWatch: when a logged-on connection owes the peer a Heartbeat,
// and the watch over the peer's silence, as a state machine with no I/O,
// threads or clock: the time goes in, with when the peer was last heard
// from (the connection's lastInbound, which monitoring reads too), and what
// is due comes out. The session core keeps one per logged-on connection and
// ticks it at the top of each turn of that connection's reader.
//
// Our Heartbeats fall due every period from the logon, whatever else we
// send. The peer is silent once no complete message has come for
// silencePercent of the period: it is sent a TestRequest, and when nothing
// comes within one more period after it, it is dead. After our Logout only
// the counterparty's answer is awaited: nothing falls due any more.
#pragma once

#include <chrono>
#include <optional>

namespace fix {

class HeartbeatWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Logged on at `now` (the Logon answer has just come).
  HeartbeatWatch(Clock::duration period, int silencePercent, Clock::time_point now)
      : period_(period), silencePercent_(silencePercent), heartbeatDue_(now + period) {}

  // A complete message came: our TestRequest, if one is out, is answered.
  void heard() { asked_.reset(); }

  // Our Logout is out: no Heartbeat or TestRequest follows it.
  void loggingOut() { loggingOut_ = true; }

  // Whether our Heartbeat is due at `now`; heartbeatSent() once it is out.
  bool heartbeatDue(Clock::time_point now) const { return !loggingOut_ && now >= heartbeatDue_; }
  // The next one falls due a period after the one just sent was due, so a
  // late turn does not push the whole series back.
  void heartbeatSent() { heartbeatDue_ += period_; }

  // How long a read at `now` may wait before something falls due: our
  // Heartbeat, the silence watch, or `idle` when that is sooner.
  Clock::time_point readDeadline(Clock::time_point now, Clock::duration idle,
                                 Clock::time_point lastHeard) const;

  // A read timed out at `now`: what the silence calls for. kAsk means a
  // TestRequest goes out now (the watch counts it as sent at `now`); kDead
  // that the one sent went unanswered.
  enum class Silence { kNothing, kAsk, kDead };
  Silence timedOut(Clock::time_point now, Clock::time_point lastHeard);

 private:
  Clock::time_point silenceDue(Clock::time_point lastHeard) const;

  const Clock::duration period_;
  const int silencePercent_;
  Clock::time_point heartbeatDue_;
  std::optional<Clock::time_point> asked_;  // our unanswered TestRequest
  bool loggingOut_ = false;
};

}  // namespace fix
