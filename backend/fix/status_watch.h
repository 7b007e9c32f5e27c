// Watching sessions' statuses (WatchStatus, WaitForStatusChange). The
// gateway owns one StatusWatchers, where every Waiter that watches a status
// leaves its Signal; each change of any session's status wakes them all,
// and each StatusWatch looks again at the one status it follows.
//
// Thread-safe. The watchers' lock is a leaf: a status changes under its
// session's `mu`, and the Signals are woken only once the list is copied
// and the lock released.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fix/base/bounded_queue.h"
#include "fix/base/mutex.h"

namespace fix {

class StatusWatchers {
 public:
  void add(std::shared_ptr<Signal> signal) FIX_EXCLUDES(mu_);
  void remove(const std::shared_ptr<Signal>& signal) FIX_EXCLUDES(mu_);
  // A session's status has changed: wakes every watcher.
  void notifyAll() FIX_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::shared_ptr<Signal>> signals_ FIX_GUARDED_BY(mu_);
};

// A Waiter's view of one session's status: ready while `ready` says so of
// it (otherThan: while it is other than the one given). `current` reads the
// status, from the waiting thread; the watch keeps `watchers` (and whatever
// that pointer owns) alive.
class StatusWatch final : public WatchableQueue {
 public:
  using Reader = std::function<std::string()>;
  using Ready = std::function<bool(const std::string& status)>;

  StatusWatch(std::shared_ptr<StatusWatchers> watchers, Reader current, Ready ready)
      : watchers_(std::move(watchers)), current_(std::move(current)), ready_(std::move(ready)) {}

  static Ready otherThan(std::string status) {
    return [status = std::move(status)](const std::string& now) { return now != status; };
  }

  bool hasRecord() const override { return ready_(current_()); }
  void addWatcher(std::shared_ptr<Signal> signal) override { watchers_->add(std::move(signal)); }
  void removeWatcher(const std::shared_ptr<Signal>& signal) override { watchers_->remove(signal); }

  // Waits, without polling, until the watch is ready or the deadline
  // passes; the status then.
  std::string wait(std::chrono::steady_clock::time_point deadline);

 private:
  const std::shared_ptr<StatusWatchers> watchers_;
  const Reader current_;
  const Ready ready_;
};

}  // namespace fix
