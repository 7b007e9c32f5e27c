// Locks the compiler can check: std::mutex and std::shared_mutex wrapped as
// capabilities (base/thread_annotations.h), their scoped holders, and a
// condition variable that waits on a Mutex.
//
// The contract: data shared between threads is declared FIX_GUARDED_BY the lock
// that protects it, a helper that expects its caller to hold a lock says
// FIX_REQUIRES (or FIX_REQUIRES_SHARED), and the order in which locks nest is
// written with FIX_ACQUIRED_BEFORE/FIX_ACQUIRED_AFTER. Built with clang and
// FIX_THREAD_SAFETY=ON, every access and every call is then checked against
// the locks held at that point. The wrappers cost nothing over the standard
// types; with other compilers the annotations vanish.
//
// Locks are taken through the scoped holders (MutexLock, WriterLock,
// ReaderLock), which the analysis follows; lock() and friends exist for
// them and for generic code such as std::unique_lock. AssertHeld and
// AssertReaderHeld check nothing at run time: they tell the analysis that
// a lock it cannot see is held (one lock reached under two names).
// Installed with the public headers: BoundedQueue locks with these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "fix/base/thread_annotations.h"

namespace fix {

class FIX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() FIX_ACQUIRE() { mu_.lock(); }
  void unlock() FIX_RELEASE() { mu_.unlock(); }
  bool try_lock() FIX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void AssertHeld() const FIX_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Many readers or one writer.
class FIX_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() FIX_ACQUIRE() { mu_.lock(); }
  void unlock() FIX_RELEASE() { mu_.unlock(); }
  void lock_shared() FIX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() FIX_RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const FIX_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const FIX_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let a holder step out of
// the lock and back in (around a call that must not run under it).
class FIX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) FIX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() FIX_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() FIX_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() FIX_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively for its scope.
class FIX_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) FIX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() FIX_RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void unlock() FIX_RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class FIX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) FIX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() FIX_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex the caller holds. The wait releases the
// mutex while it sleeps and holds it again when it returns, as
// std::condition_variable does; the analysis sees the mutex held throughout,
// which is what the caller's code can rely on. A predicate that reads
// guarded data says so: [&]() FIX_REQUIRES(mu_) { ... }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  template <typename Pred>
  void wait(Mutex& mu, Pred pred) FIX_REQUIRES(mu) {
    Adopted held(mu);
    cv_.wait(held.lock, pred);
  }

  // False when the deadline passed with pred still false.
  template <typename Clock, typename Dur, typename Pred>
  bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline, Pred pred)
      FIX_REQUIRES(mu) {
    Adopted held(mu);
    return cv_.wait_until(held.lock, deadline, pred);
  }

  template <typename Rep, typename Period, typename Pred>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred pred) FIX_REQUIRES(mu) {
    Adopted held(mu);
    return cv_.wait_for(held.lock, timeout, pred);
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  // The caller's mutex lent to the wait as a std::unique_lock, and given
  // back held when the wait ends (a throwing predicate too): the caller's
  // holder unlocks it.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace fix
