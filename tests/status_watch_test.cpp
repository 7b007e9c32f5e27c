#include "fix/status_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fix/base/mutex.h"

namespace fix {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A session's status as the gateway keeps it: changed under a lock, then
// every watcher woken.
class FakeStatus {
 public:
  explicit FakeStatus(std::string status) : status_(std::move(status)) {}

  void set(std::string status) {
    {
      MutexLock lock(mu_);
      status_ = std::move(status);
    }
    watchers->notifyAll();
  }
  std::string get() {
    MutexLock lock(mu_);
    return status_;
  }
  StatusWatch watch(std::string status) {
    return StatusWatch(
        watchers, [this] { return get(); }, StatusWatch::otherThan(std::move(status)));
  }

  const std::shared_ptr<StatusWatchers> watchers = std::make_shared<StatusWatchers>();

 private:
  Mutex mu_;
  std::string status_ FIX_GUARDED_BY(mu_);
};

TEST(StatusWatch, ReadyWhileTheStatusIsOtherThanTheOneWatched) {
  FakeStatus status("LOGGED_IN");
  StatusWatch watch = status.watch("LOGGED_IN");
  EXPECT_FALSE(watch.hasRecord());
  status.set("DISCONNECTED");
  EXPECT_TRUE(watch.hasRecord());
  // Already changed: the wait ends at once, well before its deadline.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(watch.wait(deadline), "DISCONNECTED");
  EXPECT_LT(Clock::now(), deadline);
}

TEST(StatusWatch, AWaitEndsWhenTheStatusChanges) {
  FakeStatus status("CONNECTING");
  StatusWatch watch = status.watch("CONNECTING");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::jthread changer([&] {
    status.set("CONNECTING");  // another session's change: this one stays
    status.set("LOGGED_IN");
  });
  EXPECT_EQ(watch.wait(deadline), "LOGGED_IN");
  EXPECT_LT(Clock::now(), deadline);
}

// Changes of other sessions wake the waiter; it looks again and waits on
// until its deadline, then answers with the status unchanged.
TEST(StatusWatch, AWaitEndsAtItsDeadlineWhenNothingChanges) {
  FakeStatus status("LOGGED_IN");
  StatusWatch watch = status.watch("LOGGED_IN");
  const auto deadline = Clock::now() + milliseconds(100);
  std::jthread other([&] { status.watchers->notifyAll(); });
  EXPECT_EQ(watch.wait(deadline), "LOGGED_IN");
  EXPECT_GE(Clock::now(), deadline);
}

// Two Waiters on one status, and one beside a queue: a change wakes each.
TEST(StatusWatch, AChangeWakesEveryWaiter) {
  FakeStatus status("LOGGED_IN");
  StatusWatch first = status.watch("LOGGED_IN");
  StatusWatch second = status.watch("LOGGED_IN");
  BoundedQueue<int> queue(1);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::optional<size_t> firstReady, secondReady;
  {
    std::jthread a([&] { firstReady = Waiter({&first}).waitUntil(deadline); });
    std::jthread b([&] { secondReady = Waiter({&queue.reader(), &second}).waitUntil(deadline); });
    status.set("DISCONNECTED");
  }
  EXPECT_EQ(firstReady, 0u);
  EXPECT_EQ(secondReady, 1u);
  EXPECT_LT(Clock::now(), deadline);
}

}  // namespace
}  // namespace fix
