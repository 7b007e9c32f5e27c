// Clang's thread-safety attributes, so the compiler checks which lock guards
// which data and which helpers need a lock held (-Wthread-safety; see the
// FIX_THREAD_SAFETY build option). Other compilers see empty macros. Public:
// the library's public headers may use these macros and nothing else from
// its locking layer.
#pragma once

#if defined(__clang__) && !defined(SWIG)
#define FIX_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define FIX_THREAD_ANNOTATION_(x)
#endif

// A type that is a lock (a mutex, a shared mutex).
#define FIX_CAPABILITY(x) FIX_THREAD_ANNOTATION_(capability(x))

// An RAII type that holds a lock for its lifetime.
#define FIX_SCOPED_CAPABILITY FIX_THREAD_ANNOTATION_(scoped_lockable)

// Data read or written only while the given lock is held (reads may hold it
// shared).
#define FIX_GUARDED_BY(x) FIX_THREAD_ANNOTATION_(guarded_by(x))

// The same for what a pointer points to.
#define FIX_PT_GUARDED_BY(x) FIX_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock order: this lock is taken before / after the listed ones.
#define FIX_ACQUIRED_BEFORE(...) FIX_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define FIX_ACQUIRED_AFTER(...) FIX_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// The caller holds the locks (exclusively / at least shared).
#define FIX_REQUIRES(...) FIX_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define FIX_REQUIRES_SHARED(...) FIX_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))

// The function takes the locks and returns holding them.
#define FIX_ACQUIRE(...) FIX_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define FIX_ACQUIRE_SHARED(...) FIX_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))

// The function releases locks the caller held.
#define FIX_RELEASE(...) FIX_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define FIX_RELEASE_SHARED(...) FIX_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))

// The function takes the lock when it returns the first argument.
#define FIX_TRY_ACQUIRE(...) FIX_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define FIX_EXCLUDES(...) FIX_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// The function checks (or promises) that the lock is held.
#define FIX_ASSERT_CAPABILITY(x) FIX_THREAD_ANNOTATION_(assert_capability(x))
#define FIX_ASSERT_SHARED_CAPABILITY(x) FIX_THREAD_ANNOTATION_(assert_shared_capability(x))

// The function returns a reference to the given lock.
#define FIX_RETURN_CAPABILITY(x) FIX_THREAD_ANNOTATION_(lock_returned(x))

// Leaves the function out of the analysis; say why where it is used.
#define FIX_NO_THREAD_SAFETY_ANALYSIS FIX_THREAD_ANNOTATION_(no_thread_safety_analysis)
