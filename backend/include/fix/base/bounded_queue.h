// A first-in first-out queue of record copies with a fixed capacity, and a
// Waiter that blocks until the first of several queues has a record or a
// deadline passes. Any number of threads may put and take; a taker owns what
// it takes. Queues live as long as the gateway that owns them.
//
// A consumer sees a queue as its QueueReader: it takes, waits and can be
// watched by a Waiter, but cannot put. The BoundedQueue is the producer's:
// it owns the reader, puts, and hands consumers reader(). The reader is not
// the queue, so no cast leads from a consumer's handle to put().
//
// A consumer may take one record at a time or a batch of them under one
// lock (takeBatch).
//
// A producer that hands over records in bursts (the gateway's reader) may
// reserve places first and make the records takeable together later, with
// one wake-up: reserve() and publishReserved().
//
// A DropCounter counts what a producer dropped on a full queue.
//
// How takers wait is the queue's WaitStrategy (blocking unless set): the
// spinning ones watch a count of the records without taking the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "fix/base/mutex.h"
#include "fix/base/thread_annotations.h"
#include "fix/base/wait_strategy.h"

namespace fix {

namespace queue_detail {

// The queue's records in a ring of places that grows (doubling) to the most
// records the queue has held and is then reused: past its first bursts a
// queue allocates nothing per record, where a deque allocates and frees a
// block every few records, on the producer's and the taker's threads.
template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return places_[head_]; }
  void push_back(T&& item) {
    if (size_ == places_.size()) grow();
    places_[(head_ + size_) & (places_.size() - 1)] = std::move(item);
    ++size_;
  }
  // The place keeps the moved-from record until it is reused.
  void pop_front() {
    head_ = (head_ + 1) & (places_.size() - 1);
    --size_;
  }

 private:
  void grow() {
    std::vector<T> bigger(std::max<size_t>(8, places_.size() * 2));
    for (size_t i = 0; i < size_; ++i)
      bigger[i] = std::move(places_[(head_ + i) & (places_.size() - 1)]);
    places_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> places_;  // a power of two of them
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace queue_detail

// Wakes a Waiter when any watched queue receives a record. A Waiter that is
// not asleep costs a notify one fence and one load: no lock, no wake-up.
class Signal {
 public:
  void notify() {
    if (!sleeping()) return;
    {
      MutexLock lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Whether the Waiter is in its blocking wait (or about to be), as seen
  // after what the caller did before: the fence pairs with the Waiter's, so
  // that a Waiter seen awake looks at its queues after the caller's put.
  bool sleeping() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return sleepers_.load(std::memory_order_relaxed) > 0;
  }

 private:
  friend class Waiter;
  Mutex mu_;
  CondVar cv_;
  uint64_t generation_ FIX_GUARDED_BY(mu_) = 0;
  std::atomic<int> sleepers_{0};
};

// What a Waiter needs to know of a queue, whatever its record type.
class WatchableQueue {
 public:
  virtual ~WatchableQueue() = default;
  virtual bool hasRecord() const = 0;
  virtual void addWatcher(std::shared_ptr<Signal> signal) = 0;
  virtual void removeWatcher(const std::shared_ptr<Signal>& signal) = 0;
};

template <typename T>
class BoundedQueue;

// The taking side of a BoundedQueue, which is all a consumer is given: it
// takes records, waits for them, and can be watched by a Waiter. It holds
// the queue's records; the putting side is opened only to the BoundedQueue
// that owns it (below).
template <typename T>
class QueueReader final : public WatchableQueue {
 public:
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;
  ~QueueReader() override = default;

  size_t capacity() const { return capacity_; }

  size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

  // Whether the producer has closed the queue (the gateway's end).
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  // How takers wait: the producer's setting, the same for every taker.
  WaitStrategy waitStrategy() const { return wait_.load(std::memory_order_relaxed); }

  // Takes the oldest record, waiting while the queue is empty; nothing
  // once the queue is closed and empty.
  std::optional<T> take() { return takeOne(kForever); }

  // Takes the oldest record if there is one.
  std::optional<T> tryTake() { return takeOne(kNoWait); }

  // Takes the oldest record, waiting at most until the deadline; nothing
  // at once when the queue is closed and empty.
  template <typename Clock, typename Dur>
  std::optional<T> takeUntil(std::chrono::time_point<Clock, Dur> deadline) {
    return takeOne(std::optional(deadline));
  }

  // Batch takes: up to `max` records (every one there by default), oldest
  // first, appended to `out` under one lock. They wait for the first record
  // as take(), takeUntil() and tryTake() do, and return how many they took:
  // 0 once the queue is closed and empty, at the deadline, (tryTakeBatch)
  // when it is empty, or at once for a `max` of 0.
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t takeBatch(std::vector<T>& out, size_t max = kAll) {
    return takeInto(kForever, max, [&](T&& item) { out.push_back(std::move(item)); });
  }
  size_t tryTakeBatch(std::vector<T>& out, size_t max = kAll) {
    return takeInto(kNoWait, max, [&](T&& item) { out.push_back(std::move(item)); });
  }
  template <typename Clock, typename Dur>
  size_t takeBatchUntil(std::vector<T>& out, std::chrono::time_point<Clock, Dur> deadline,
                        size_t max = kAll) {
    return takeInto(std::optional(deadline), max,
                    [&](T&& item) { out.push_back(std::move(item)); });
  }

  // A closed queue counts as ready, so that a Waiter on it wakes.
  bool hasRecord() const override {
    return count_.load(std::memory_order_acquire) > 0 ||
           closedFlag_.load(std::memory_order_acquire);
  }
  void addWatcher(std::shared_ptr<Signal> signal) override {
    MutexLock lock(mu_);
    watchers_.push_back(std::move(signal));
  }
  void removeWatcher(const std::shared_ptr<Signal>& signal) override {
    MutexLock lock(mu_);
    std::erase(watchers_, signal);
  }

 private:
  // Only a BoundedQueue makes a reader, and only it puts.
  friend class BoundedQueue<T>;
  explicit QueueReader(size_t capacity) : capacity_(capacity) {}

  // Adds the record unless the queue is full; false means it was dropped.
  bool tryPut(T item) {
    std::vector<std::shared_ptr<Signal>> watchers;
    {
      MutexLock lock(mu_);
      if (!takePlace()) return false;
      items_.push_back(std::move(item));
      count_.store(items_.size(), std::memory_order_release);
      watchers = sleepingWatchers();
    }
    wake(1, watchers);
    return true;
  }

  // Adds the record, waiting for room while the queue is full. False (the
  // record not added) when the queue is closed, or when `givenUp` turns true
  // while it waits: whoever makes it true calls wakePutters().
  template <typename GivenUp>
  bool put(T item, GivenUp givenUp) {
    std::vector<std::shared_ptr<Signal>> watchers;
    {
      MutexLock lock(mu_);
      // A place seen free may go to a reserve() first, which takes no lock:
      // then the put waits again.
      for (;;) {
        notFull_.wait(mu_, [&]() FIX_REQUIRES(mu_) {
          return closed_ || occupied_.load(std::memory_order_relaxed) < capacity_ || givenUp();
        });
        if (closed_) return false;
        if (takePlace()) break;
        if (givenUp()) return false;
      }
      items_.push_back(std::move(item));
      count_.store(items_.size(), std::memory_order_release);
      watchers = sleepingWatchers();
    }
    wake(1, watchers);
    return true;
  }
  bool put(T item) {
    return put(std::move(item), [] { return false; });
  }

  // Wakes the putters waiting for room, so that each looks at its givenUp
  // again.
  void wakePutters() {
    { MutexLock lock(mu_); }  // a putter between its check and its sleep sees the change
    notFull_.notify_all();
  }

  // Closes the queue: puts fail from now on, and takers, once the records
  // left are taken, get nothing instead of waiting. Watchers are woken.
  void close() {
    std::vector<std::shared_ptr<Signal>> watchers;
    {
      MutexLock lock(mu_);
      closed_ = true;
      closedFlag_.store(true, std::memory_order_release);
      watchers = watchers_;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (auto& s : watchers) s->notify();
  }
  // How takers wait from now on; any thread may set it.
  void setWaitStrategy(WaitStrategy w) { wait_.store(w, std::memory_order_relaxed); }

  // Holds a place for one record that publishReserved will add; false when
  // the queue is full. Held places count against the capacity at once.
  // Takes no lock: a burst's producer holds a place per record.
  bool reserve() { return takePlace(); }

  // Takes one place of the capacity for a record; false when none is free.
  bool takePlace() {
    size_t used = occupied_.load(std::memory_order_relaxed);
    do {
      if (used >= capacity_) return false;
    } while (!occupied_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
    return true;
  }

  // Makes the held records takeable, in order, in the places reserve() held
  // for them, with one wake-up; empties `held`.
  void publishReserved(std::vector<T>& held) {
    if (held.empty()) return;
    std::vector<std::shared_ptr<Signal>> watchers;
    {
      MutexLock lock(mu_);
      for (T& item : held) items_.push_back(std::move(item));
      count_.store(items_.size(), std::memory_order_release);
      watchers = sleepingWatchers();
    }
    wake(held.size(), watchers);
    held.clear();
  }

  template <typename Clock, typename Dur>
  bool spinForRecord(std::chrono::time_point<Clock, Dur> deadline) const {
    return spinUntil(
        waitStrategy(), [this] { return hasRecord(); }, deadline);
  }

  // The watchers a put must wake once it lets go of the lock: copied only
  // when one of them sleeps, so that a put with nobody waiting copies
  // nothing. One that falls asleep after this look sees the put's record.
  std::vector<std::shared_ptr<Signal>> sleepingWatchers() const FIX_REQUIRES(mu_) {
    for (const auto& s : watchers_) {
      if (s->sleeping()) return watchers_;
    }
    return {};
  }

  void wake(size_t added, const std::vector<std::shared_ptr<Signal>>& watchers) {
    if (added == 1) {
      notEmpty_.notify_one();
    } else {
      notEmpty_.notify_all();
    }
    for (auto& s : watchers) s->notify();
  }

  // How long a take waits for its first record: not at all, without end,
  // or until a deadline.
  static constexpr std::optional<std::chrono::steady_clock::time_point> kNoWait = std::nullopt;
  static constexpr std::optional<std::chrono::steady_clock::time_point> kForever =
      std::chrono::steady_clock::time_point::max();

  template <typename Deadline>
  std::optional<T> takeOne(const Deadline& deadline) {
    std::optional<T> taken;
    (void)takeInto(deadline, 1, [&](T&& item) { taken.emplace(std::move(item)); });
    return taken;
  }

  // Waits for a record as `deadline` says (a kForever wait blocks without
  // a deadline), then hands up to `max` records to `sink` under the lock,
  // and wakes the putters their places let in once it has let go of it.
  template <typename Clock, typename Dur, typename Sink>
  size_t takeInto(const std::optional<std::chrono::time_point<Clock, Dur>>& deadline, size_t max,
                  Sink&& sink) {
    if (max == 0) return 0;
    if (deadline) (void)spinForRecord(*deadline);
    MutexLock lock(mu_);
    const auto ready = [&]() FIX_REQUIRES(mu_) { return !items_.empty() || closed_; };
    if (!deadline) {
      // No wait.
    } else if (*deadline == std::chrono::time_point<Clock, Dur>::max()) {
      notEmpty_.wait(mu_, ready);
    } else {
      notEmpty_.wait_until(mu_, *deadline, ready);
    }
    size_t n = 0;
    for (; n < max && !items_.empty(); ++n) {
      sink(std::move(items_.front()));
      items_.pop_front();
    }
    if (n == 0) return 0;
    count_.store(items_.size(), std::memory_order_release);
    occupied_.fetch_sub(n, std::memory_order_relaxed);  // under mu_: a waiting put sees it
    lock.unlock();
    if (n == 1) {
      notFull_.notify_one();
    } else {
      notFull_.notify_all();
    }
    return n;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar notEmpty_;
  CondVar notFull_;
  queue_detail::Ring<T> items_ FIX_GUARDED_BY(mu_);
  bool closed_ FIX_GUARDED_BY(mu_) = false;
  std::atomic<bool> closedFlag_{false};  // closed_, for spinning takers and watchers
  // items_.size(), written under mu_, read by spinning takers without it.
  std::atomic<size_t> count_{0};
  // The records and the places reserve() holds for records to come: what
  // counts against the capacity. Places are freed under mu_; they are taken
  // under it, or without it by reserve().
  std::atomic<size_t> occupied_{0};
  std::atomic<WaitStrategy> wait_{WaitStrategy::kBlocking};
  std::vector<std::shared_ptr<Signal>> watchers_ FIX_GUARDED_BY(mu_);
};

// The whole queue: its owner puts, reserves and publishes, and hands
// consumers its reader.
template <typename T>
class BoundedQueue final {
 public:
  explicit BoundedQueue(size_t capacity) : reader_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // The consumers' face of the queue, the same for the queue's life.
  QueueReader<T>& reader() { return reader_; }
  const QueueReader<T>& reader() const { return reader_; }

  // Adds the record unless the queue is full; false means it was dropped.
  bool tryPut(T item) { return reader_.tryPut(std::move(item)); }
  // Adds the record, waiting for room while the queue is full. False (the
  // record not added) when the queue is closed, or when `givenUp` turns true
  // while it waits: whoever makes it true calls wakePutters().
  template <typename GivenUp>
  bool put(T item, GivenUp givenUp) {
    return reader_.put(std::move(item), std::move(givenUp));
  }
  bool put(T item) { return reader_.put(std::move(item)); }
  // Wakes the putters waiting for room, so that each looks at its givenUp
  // again.
  void wakePutters() { reader_.wakePutters(); }
  // Closes the queue: puts fail from now on, and takers, once the records
  // left are taken, get nothing instead of waiting. Watchers are woken.
  void close() { reader_.close(); }
  // How takers wait from now on; any thread may set it.
  void setWaitStrategy(WaitStrategy w) { reader_.setWaitStrategy(w); }
  // Holds a place for one record that publishReserved will add; false when
  // the queue is full. Held places count against the capacity at once.
  bool reserve() { return reader_.reserve(); }
  // Makes the held records takeable, in order, in the places reserve() held
  // for them, with one wake-up; empties `held`.
  void publishReserved(std::vector<T>& held) { reader_.publishReserved(held); }

 private:
  QueueReader<T> reader_;
};

// Counts the records a producer dropped because their queue was full, and
// paces the lines that report them: the first drop is reported at once,
// later ones at most once per interval while drops go on. Lock-free, so
// counting costs a full queue's producer next to nothing; any thread may
// count and read.
class DropCounter {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one dropped record at `now`. Returns the number dropped so far
  // when a report is due (the first drop, or the first one `interval` or
  // more after the last report), else 0.
  int64_t drop(Clock::time_point now, std::chrono::nanoseconds interval) {
    const int64_t total = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t t =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t due = nextReport_.load(std::memory_order_relaxed);
    if (t < due) return 0;
    // Of two producers dropping at once, one reports.
    if (!nextReport_.compare_exchange_strong(due, t + interval.count(),
                                             std::memory_order_relaxed)) {
      return 0;
    }
    return total;
  }

  // Records dropped so far.
  int64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0};
  // Steady-clock nanoseconds from which the next drop is reported.
  std::atomic<int64_t> nextReport_{std::numeric_limits<int64_t>::min()};
};

// Waits for the first ready of several queues and a deadline, without
// polling: puts on a watched queue wake it. With a spinning WaitStrategy it
// first looks at the queues in a loop, as their takers would. Use from one
// thread; the queues must outlive the Waiter.
class Waiter {
 public:
  explicit Waiter(std::vector<WatchableQueue*> queues, WaitStrategy wait = WaitStrategy::kBlocking)
      : queues_(std::move(queues)), wait_(wait), signal_(std::make_shared<Signal>()) {
    for (auto* q : queues_) q->addWatcher(signal_);
  }
  ~Waiter() {
    for (auto* q : queues_) q->removeWatcher(signal_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Index of a queue that has a record, or nullopt once the deadline passes.
  // When several are ready, the lowest index wins; the others stay ready.
  template <typename Clock, typename Dur>
  std::optional<size_t> waitUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::optional<size_t> ready;
    const auto findReady = [&] {
      for (size_t i = 0; i < queues_.size(); ++i) {
        if (queues_[i]->hasRecord()) {
          ready = i;
          return true;
        }
      }
      return false;
    };
    if (spinUntil(wait_, findReady, deadline)) return ready;
    // Announced before the queues are looked at: a put either sees this
    // Waiter asleep and wakes it, or is seen by the look that follows.
    Signal& signal = *signal_;
    signal.sleepers_.fetch_add(1, std::memory_order_relaxed);
    struct Awake {
      Signal& s;
      ~Awake() { s.sleepers_.fetch_sub(1, std::memory_order_relaxed); }
    } awake{signal};
    MutexLock lock(signal.mu_);
    for (;;) {
      const uint64_t seen = signal.generation_;
      lock.unlock();
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (findReady()) return ready;
      lock.lock();
      const auto signalled = [&]() FIX_REQUIRES(signal.mu_) { return signal.generation_ != seen; };
      if (!signal.cv_.wait_until(signal.mu_, deadline, signalled)) return std::nullopt;
    }
  }

 private:
  std::vector<WatchableQueue*> queues_;
  WaitStrategy wait_;
  std::shared_ptr<Signal> signal_;
};

}  // namespace fix
