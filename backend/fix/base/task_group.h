// TaskGroup: the threads one owner starts, each joined by the owner. A
// finished thread is joined when the next one starts, so a long-lived owner
// of many short tasks keeps few of them; joinAll() stops new starts and
// waits for every thread to end. Any thread may start tasks; joinAll() must
// not run on one of the group's own threads (it would wait for itself), so
// ownThread() lets a caller tell.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "fix/base/mutex.h"

namespace fix {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  // Runs fn on a new thread of the group; false (fn not run) once joinAll
  // has begun.
  bool start(std::function<void()> fn) FIX_EXCLUDES(mu_);

  // Refuses new tasks, then joins every thread.
  void joinAll() FIX_EXCLUDES(mu_);

  // Waits until no task runs; false after the time-out.
  bool waitIdle(std::chrono::nanoseconds timeout) FIX_EXCLUDES(mu_);

  // Whether the calling thread is one of this group's.
  bool ownThread() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads that have finished.
  void reapLocked(std::list<Task>& finished) FIX_REQUIRES(mu_);

  Mutex mu_;
  CondVar idle_;
  std::list<Task> tasks_ FIX_GUARDED_BY(mu_);
  int running_ FIX_GUARDED_BY(mu_) = 0;
  bool closed_ FIX_GUARDED_BY(mu_) = false;
};

}  // namespace fix
