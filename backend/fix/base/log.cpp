#include "fix/base/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "fix/base/affinity.h"
#include "fix/base/mutex.h"

namespace fix {
namespace {

constexpr size_t kPrefixSize = 20;  // "YYYY/MM/DD HH:MM:SS "

// A buffer that a burst made larger than this is given back once written:
// an idle process keeps little memory.
constexpr size_t kKeptCapacity = 256 * 1024;

// How long the thread waits, after a write, for more lines before it
// writes again; and the pending text that wakes it before that.
constexpr std::chrono::milliseconds kLinger{2};
constexpr size_t kLogWakeAt = 64 * 1024;

// Callers add lines to `pending` under `mu`, which is never held during a
// write. Whoever writes (the logger's thread, a caller past the limit, a
// flush) holds `writeMu` from taking the pending text until it is written,
// so text taken later is written later and the order of the calls holds.
struct Logger {
  Mutex writeMu FIX_ACQUIRED_BEFORE(mu);
  std::string writing FIX_GUARDED_BY(writeMu);  // taken from pending, being written

  Mutex mu;
  std::string pending FIX_GUARDED_BY(mu);
  // Callers write themselves: no thread of the logger (a child after fork,
  // a clean exit under way, or the thread could not start).
  bool direct FIX_GUARDED_BY(mu) = false;
  // The thread waits for lines; the next caller wakes it (only that one, so
  // a busy logger costs no wake-up per line).
  bool idle FIX_GUARDED_BY(mu) = false;
  // The thread lingers after a write, to take what comes meanwhile at the
  // end of the linger without being woken: a steady stream of lines costs
  // one write per linger, and no wake-up at all. A caller wakes it early
  // only once kLogWakeAt bytes are pending.
  bool lingering FIX_GUARDED_BY(mu) = false;
  CondVar wake;
  // The thread, when it started; it never ends.
  std::optional<pthread_t> writer FIX_GUARDED_BY(mu);
  std::function<void(std::string_view)> sink FIX_GUARDED_BY(mu);

  // A leaf: a batch takes the prefix of each line it holds without `mu`.
  Mutex prefixMu FIX_ACQUIRED_AFTER(mu);
  std::time_t cachedSecond FIX_GUARDED_BY(prefixMu) = -1;
  char prefix[kPrefixSize + 1] FIX_GUARDED_BY(prefixMu) = {};
};

Logger& logger();

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Writes everything pending now.
void writePending(Logger& l) FIX_REQUIRES(l.writeMu) FIX_EXCLUDES(l.mu) {
  {
    MutexLock lock(l.mu);
    l.writing.swap(l.pending);
  }
  writeAll(STDERR_FILENO, l.writing.data(), l.writing.size());
  if (l.writing.capacity() > kKeptCapacity) {
    std::string().swap(l.writing);
  } else {
    l.writing.clear();
  }
}

[[noreturn]] void writerLoop(Logger& l) {
  for (;;) {
    {
      MutexLock lock(l.mu);
      // What came during the last write, and during a linger after it.
      l.lingering = true;
      l.wake.wait_until(l.mu, std::chrono::steady_clock::now() + kLinger,
                        [&]() FIX_REQUIRES(l.mu) { return !l.lingering; });
      l.lingering = false;
      while (l.pending.empty()) {
        l.idle = true;
        l.wake.wait(l.mu, [&]() FIX_REQUIRES(l.mu) { return !l.idle; });
      }
    }
    MutexLock write(l.writeMu);
    writePending(l);
  }
}

// Fork: the child has no logger thread, and must not inherit a lock that
// a thread of the parent held (nor libc's zone lock, which is only taken
// under prefixMu). The parent's pending lines are the parent's to write.
void beforeFork() FIX_NO_THREAD_SAFETY_ANALYSIS {
  logger().writeMu.lock();
  logger().mu.lock();
  logger().prefixMu.lock();
}
void afterForkInParent() FIX_NO_THREAD_SAFETY_ANALYSIS {
  logger().prefixMu.unlock();
  logger().mu.unlock();
  logger().writeMu.unlock();
}
void afterForkInChild() FIX_NO_THREAD_SAFETY_ANALYSIS {
  Logger& l = logger();
  l.direct = true;
  l.writer.reset();
  l.idle = false;
  l.lingering = false;
  l.pending.clear();
  l.prefixMu.unlock();
  l.mu.unlock();
  l.writeMu.unlock();
}

// A clean exit writes what is pending; lines logged after that (static
// destructors, tasks still running) are written by their callers.
void drainAtExit() {
  Logger& l = logger();
  MutexLock write(l.writeMu);
  {
    MutexLock lock(l.mu);
    l.direct = true;
  }
  writePending(l);
}

// Never destroyed: tasks may still log while the process exits.
Logger& logger() {
  static Logger* l = [] {
    auto* made = new Logger;
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    std::atexit(drainAtExit);
    // The thread takes no signals: a program that waits for them on a
    // thread of its own still gets them all.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread writer([made] { writerLoop(*made); });
      pthread_setname_np(writer.native_handle(), "fix-log");
      {
        MutexLock lock(made->mu);
        made->writer = writer.native_handle();
      }
      writer.detach();
    } catch (const std::system_error&) {
      MutexLock lock(made->mu);
      made->direct = true;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return made;
  }();
  return *l;
}

// Appends the date and time prefix of a line logged now.
void appendPrefix(Logger& l, std::string& out) FIX_EXCLUDES(l.prefixMu) {
  MutexLock lock(l.prefixMu);
  std::time_t now = std::time(nullptr);
  if (now != l.cachedSecond) {
    // Formatting local time takes the zone lock in libc; once a second is enough.
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(l.prefix, sizeof l.prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    l.cachedSecond = now;
  }
  out.append(l.prefix, kPrefixSize);
}

// What a caller does once it has added lines to what is pending.
enum class Then { kNothing, kWake, kWrite };

// Leaves the lines added to the thread (to be woken when it sleeps), or to
// the caller when there is no thread or too much is pending.
Then handOverLocked(Logger& l) FIX_REQUIRES(l.mu) {
  if (l.direct || l.pending.size() >= kLogPendingLimit) return Then::kWrite;
  if (l.lingering && l.pending.size() >= kLogWakeAt) {
    l.lingering = false;
    return Then::kWake;
  }
  if (!l.idle) return Then::kNothing;
  l.idle = false;
  return Then::kWake;
}

void finish(Logger& l, Then then) FIX_EXCLUDES(l.mu) {
  if (then == Then::kWake) {
    l.wake.notify_one();
  } else if (then == Then::kWrite) {
    MutexLock write(l.writeMu);
    writePending(l);
  }
}

void appendLine(Logger& l, std::string_view text) FIX_REQUIRES(l.mu) {
  const size_t begin = l.pending.size();
  appendPrefix(l, l.pending);
  l.pending.append(text);
  if (text.empty() || text.back() != '\n') l.pending.push_back('\n');
  if (l.sink) l.sink(std::string_view(l.pending).substr(begin));
}

}  // namespace

void logText(std::string_view text) {
  Logger& l = logger();
  Then then;
  {
    MutexLock lock(l.mu);
    appendLine(l, text);
    then = handOverLocked(l);
  }
  finish(l, then);
}

void appendLogPrefix(std::string& out) { appendPrefix(logger(), out); }

bool handOverLogLines(std::string_view lines, const std::vector<size_t>& ends) {
  Logger& l = logger();
  Then then;
  {
    MutexLock lock(l.mu);
    l.pending.append(lines);
    if (l.sink) {
      size_t begin = 0;
      for (size_t end : ends) {
        l.sink(lines.substr(begin, end - begin));
        begin = end;
      }
    }
    then = handOverLocked(l);
  }
  if (then == Then::kWake) return true;
  finish(l, then);
  return false;
}

void wakeLogWriter() { logger().wake.notify_one(); }

void flushLog() {
  Logger& l = logger();
  MutexLock write(l.writeMu);
  writePending(l);
}

void fatalText(std::string_view text) {
  Logger& l = logger();
  MutexLock write(l.writeMu);
  {
    MutexLock lock(l.mu);
    appendLine(l, text);
  }
  writePending(l);
  std::_Exit(1);
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
  Logger& l = logger();
  MutexLock lock(l.mu);
  l.sink = std::move(sink);
}

Result<void> pinLogWriter(int cpu) {
  Logger& l = logger();
  MutexLock lock(l.mu);
  if (!l.writer)
    return cpu >= 0 && cpu < CPU_SETSIZE ? Result<void>{} : fail("CPU {} out of range", cpu);
  return pinThreadToCPU(*l.writer, cpu);
}

}  // namespace fix
