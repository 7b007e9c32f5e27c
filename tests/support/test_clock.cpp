/*
 * Tells time as an origin plus, when running, the steady time elapsed since construction.
 */
#include "support/test_clock.h"

namespace fix::testing {

TestClock::TestClock(Time start, bool running)
    : running_(running), origin_(start.time_since_epoch().count()) {}

Time TestClock::now() const {
  const Time origin{Time::duration(origin_.load())};
  if (!running_) return origin;
  return origin +
         std::chrono::duration_cast<Time::duration>(std::chrono::steady_clock::now() - started_);
}

void TestClock::set(Time t) {
  const auto elapsed =
      running_
          ? std::chrono::duration_cast<Time::duration>(std::chrono::steady_clock::now() - started_)
          : Time::duration::zero();
  // Set to 12:00:00 five seconds after the start, a running clock stores 11:59:55, so now() reads
  // 12:00:00.
  origin_ = (t - elapsed).time_since_epoch().count();
  wake();
}

void TestClock::waitOnce(Time until, const std::function<bool()>& woken) {
  if (!running_) {
    // Frozen time never reaches `until`, so only a wake can end this.
    cv_.wait(mu_, woken);
    return;
  }
  (void)cv_.wait_until(mu_, std::chrono::steady_clock::now() + (until - now()), woken);
}

}  // namespace fix::testing
