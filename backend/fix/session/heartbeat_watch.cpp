/*
 * Works out how long a read may wait and, once it times out, what the silence calls for; both go
 * by silenceDue, so they agree on the moment.
 */
#include "fix/session/heartbeat_watch.h"

#include <algorithm>

namespace fix {

HeartbeatWatch::Clock::time_point HeartbeatWatch::silenceDue(Clock::time_point lastHeard) const {
  if (asked_) return *asked_ + period_;
  // Multiplied before dividing to keep precision in integers: 30 s at 120 percent gives 36 s after
  // lastHeard.
  return lastHeard + period_ * silencePercent_ / 100;
}

HeartbeatWatch::Clock::time_point HeartbeatWatch::readDeadline(Clock::time_point now,
                                                               Clock::duration idle,
                                                               Clock::time_point lastHeard) const {
  if (loggingOut_) return now + idle;
  return std::min({now + idle, silenceDue(lastHeard), heartbeatDue_});
}

HeartbeatWatch::Silence HeartbeatWatch::timedOut(Clock::time_point now,
                                                 Clock::time_point lastHeard) {
  if (loggingOut_ || now < silenceDue(lastHeard)) return Silence::kNothing;
  if (asked_) return Silence::kDead;
  // Moves silenceDue to one period from now, until heard() clears it.
  asked_ = now;
  return Silence::kAsk;
}

}  // namespace fix
