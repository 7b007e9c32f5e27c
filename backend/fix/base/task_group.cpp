#include "fix/base/task_group.h"

namespace fix {
namespace {

// The group whose task the calling thread runs, if any.
thread_local const TaskGroup* currentGroup = nullptr;

}  // namespace

bool TaskGroup::start(std::function<void()> fn) {
  std::list<Task> finished;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    reapLocked(finished);
    ++running_;
    auto it = tasks_.emplace(tasks_.end());
    // The thread marks its own entry done as its last step under the lock:
    // the entry outlives it, since only a reap or joinAll removes entries,
    // and both join the thread first.
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      currentGroup = this;
      fn();
      MutexLock lock(mu_);
      it->done = true;
      if (--running_ == 0) idle_.notify_all();
    });
  }
  for (Task& t : finished) t.thread.join();
  return true;
}

void TaskGroup::reapLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::joinAll() {
  std::list<Task> all;
  {
    MutexLock lock(mu_);
    closed_ = true;
    all.swap(tasks_);
  }
  for (Task& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

bool TaskGroup::waitIdle(std::chrono::nanoseconds timeout) {
  MutexLock lock(mu_);
  return idle_.wait_for(mu_, timeout, [&]() FIX_REQUIRES(mu_) { return running_ == 0; });
}

bool TaskGroup::ownThread() const { return currentGroup == this; }

}  // namespace fix
