// The limit on the application messages a session sends, for a venue that
// logs a session out past its rate: a token bucket that holds `burst`
// tokens and gains `perSecond` a second, one token per message, so that in
// any second at most perSecond + burst messages go out. A caller that finds
// no token either waits for one, up to its deadline, or is refused at once
// with an error; session messages never come here.
//
// Thread-safe: every caller of the session's requests takes from it. A
// waiter reserves its token before it waits, so waiters go in the order
// they came and none of them spins: each sleeps on the condition variable
// until its token is due, or until the session closes. The lock is a leaf, never held while
// waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "fix/base/error.h"
#include "fix/base/mutex.h"
#include "fix/session/counters.h"

namespace fix {

struct ThrottleSettings {
  int64_t perSecond = 0;  // 0: no limit
  int64_t burst = 1;      // at least 1
  // How long a caller that names no wait of its own waits for a token; 0
  // refuses at once.
  std::chrono::milliseconds wait{0};
};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  // `name` is the session's, for the errors; `counters` the session's,
  // outliving the throttle.
  Throttle(const ThrottleSettings& settings, std::string name, SessionCounters& counters);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Takes a token for one message: at once when there is one; else waits
  // until one is due, when that is within `wait` (none: the setting's), and
  // fails "throttled: ..." without waiting when it is not.
  Result<void> take(std::optional<std::chrono::milliseconds> wait = std::nullopt) FIX_EXCLUDES(mu_);

  bool limited() const { return settings_.perSecond > 0; }

  // The session stops for good: every waiter is woken and refused, and so
  // is every later take, so that no call outlives the gateway's Close().
  void close() FIX_EXCLUDES(mu_);

 private:
  // Tokens gained since the last refill, up to the burst.
  void refill(Clock::time_point now) FIX_REQUIRES(mu_);

  const ThrottleSettings settings_;
  const std::string name_;
  SessionCounters& counters_;
  Mutex mu_;
  CondVar cv_;
  // Below 0 when waiters have reserved tokens not yet gained.
  double tokens_ FIX_GUARDED_BY(mu_);
  Clock::time_point refilled_ FIX_GUARDED_BY(mu_);
  bool closed_ FIX_GUARDED_BY(mu_) = false;
};

}  // namespace fix
