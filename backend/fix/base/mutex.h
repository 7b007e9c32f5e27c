// Locks the compiler can check: std::mutex and std::shared_mutex wrapped as
// capabilities (base/thread_annotations.h), their scoped holders, and a
// condition variable that waits on a Mutex.
//
// The contract: data shared between threads is declared GUARDED_BY the lock
// that protects it, a helper that expects its caller to hold a lock says
// REQUIRES (or REQUIRES_SHARED), and the order in which locks nest is
// written with ACQUIRED_BEFORE/ACQUIRED_AFTER. Built with clang and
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

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let a holder step out of
// the lock and back in (around a call that must not run under it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex the caller holds. The wait releases the
// mutex while it sleeps and holds it again when it returns, as
// std::condition_variable does; the analysis sees the mutex held throughout,
// which is what the caller's code can rely on. A predicate that reads
// guarded data says so: [&]() REQUIRES(mu_) { ... }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  template <typename Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    Adopted held(mu);
    cv_.wait(held.lock, pred);
  }

  // False when the deadline passed with pred still false.
  template <typename Clock, typename Dur, typename Pred>
  bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline, Pred pred) REQUIRES(mu) {
    Adopted held(mu);
    return cv_.wait_until(held.lock, deadline, pred);
  }

  template <typename Rep, typename Period, typename Pred>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred pred) REQUIRES(mu) {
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
