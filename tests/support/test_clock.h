// The schedules' clock as a test drives it: frozen at the instant set, or
// running from it at real speed. set() and advance() wake every wait on it,
// so a test jumps to a window's end or to the next day at once.
#pragma once

#include <atomic>
#include <chrono>

#include "fix/base/wall_clock.h"

namespace fix::testing {

class TestClock final : public WallClock {
 public:
  explicit TestClock(Time start, bool running = false);

  Time now() const override;
  void set(Time t);
  void advance(std::chrono::nanoseconds d) { set(now() + d); }

 protected:
  void waitOnce(Time until, const std::function<bool()>& woken) override FIX_REQUIRES(mu_);

 private:
  const bool running_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // What now() read at started_ (moved by set()), in the clock's ticks.
  std::atomic<Time::rep> origin_;
};

}  // namespace fix::testing
