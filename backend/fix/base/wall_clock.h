// The wall clock that session schedules read, and the waits on it: the one
// seam through which a test moves a schedule's time (to the next day, say)
// without waiting for it. Everything else (SendingTime, the header checks)
// reads the system clock, since a counterparty checks those against its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "fix/base/clock.h"
#include "fix/base/mutex.h"

namespace fix {

class WallClock {
 public:
  virtual ~WallClock() = default;

  // The system's clock.
  static std::shared_ptr<WallClock> system();

  virtual Time now() const = 0;

  // Waits until the clock reads `until` or later (true), unless `wanted` is
  // false first (false): it is checked at the start and after each wake().
  // Call without holding a lock that `wanted` takes.
  bool waitUntil(Time until, const std::function<bool()>& wanted) FIX_EXCLUDES(mu_);
  // Makes every wait look at its `wanted` and at the clock again (the clock
  // was set, or a session was disarmed).
  void wake() FIX_EXCLUDES(mu_);

 protected:
  // One wait under mu_ until the clock reads `until` or `woken` turns true.
  virtual void waitOnce(Time until, const std::function<bool()>& woken) FIX_REQUIRES(mu_) = 0;

  Mutex mu_;
  CondVar cv_;

 private:
  uint64_t wakes_ FIX_GUARDED_BY(mu_) = 0;
};

}  // namespace fix
