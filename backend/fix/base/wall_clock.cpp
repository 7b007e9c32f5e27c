#include "fix/base/wall_clock.h"

namespace fix {
namespace {

class SystemClock final : public WallClock {
 public:
  Time now() const override { return std::chrono::system_clock::now(); }

 protected:
  // An absolute deadline on the system clock follows the clock when it is
  // set (by NTP or by hand), so a wait for 17:00 ends at 17:00.
  void waitOnce(Time until, const std::function<bool()>& woken) override FIX_REQUIRES(mu_) {
    (void)cv_.wait_until(mu_, until, woken);
  }
};

}  // namespace

std::shared_ptr<WallClock> WallClock::system() {
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemClock>();
  return clock;
}

bool WallClock::waitUntil(Time until, const std::function<bool()>& wanted) {
  for (;;) {
    // The count is read before the checks, so a wake() between them still
    // ends the wait.
    MutexLock lock(mu_);
    const uint64_t seen = wakes_;
    lock.unlock();
    if (!wanted()) return false;
    if (now() >= until) return true;
    lock.lock();
    waitOnce(until, [&]() FIX_REQUIRES(mu_) { return wakes_ != seen; });
  }
}

void WallClock::wake() {
  {
    MutexLock lock(mu_);
    ++wakes_;
  }
  cv_.notify_all();
}

}  // namespace fix
