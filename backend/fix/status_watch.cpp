/*
 * Wakes the registered Signals together and lets a caller block until one status qualifies.
 */
#include "fix/status_watch.h"

namespace fix {

void StatusWatchers::add(std::shared_ptr<Signal> signal) {
  MutexLock lock(mu_);
  signals_.push_back(std::move(signal));
}

void StatusWatchers::remove(const std::shared_ptr<Signal>& signal) {
  MutexLock lock(mu_);
  std::erase(signals_, signal);
}

void StatusWatchers::notifyAll() {
  std::vector<std::shared_ptr<Signal>> signals;
  {
    MutexLock lock(mu_);
    signals = signals_;
  }
  // A Signal removed since the copy is still notified; the copy keeps it alive.
  for (const auto& signal : signals) signal->notify();
}

std::string StatusWatch::wait(std::chrono::steady_clock::time_point deadline) {
  Waiter waiter({this});
  (void)waiter.waitUntil(deadline);
  // After a timeout this may be a status ready_ rejects.
  return current_();
}

}  // namespace fix
