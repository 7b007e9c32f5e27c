#include "fix/base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fix/base/fail.h"
#include "support/env.h"
#include "support/stderr_file.h"
#include "support/threads.h"

namespace fix {
namespace {

using namespace std::chrono_literals;

using testing::splitLines;
using testing::StderrToFile;

const std::regex kDatePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Log, LineIsLocalDateTimeBlankTextNewline) {
  testing::TempDir dir;
  const std::string out = dir.file("stderr");
  {
    StderrToFile redirect(out);
    logf("[FIX] Logon failed for {}: {}", "RUZU2", Error("failed to send logon: timeout"));
    logText("already ends\n");  // no second newline
    logText("");
    logf("{:.5f} {:03d} {}", 1.08123456, 7, true);
  }
  const auto lines = splitLines(testing::readFile(out).value_or(""));
  ASSERT_EQ(lines.size(), 4u);
  const char* texts[] = {"[FIX] Logon failed for RUZU2: failed to send logon: timeout",
                         "already ends", "", "1.08123 007 true"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], kDatePrefix)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), texts[i]);
  }
}

TEST(Log, PrefixUsesTheLocalZone) {
  testing::ScopedEnv env;
  env.set("TZ", "<+14>-14");  // far from UTC: the date or hour differs
  std::string line;
  setLogSinkForTesting([&](std::string_view l) { line = l; });
  // The logger formats the prefix once a second; start in a fresh second so
  // that it is formatted under this zone.
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 10ms);
  const std::time_t t = std::time(nullptr);
  logText("east");
  setLogSinkForTesting({});
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M", &tm);
  EXPECT_EQ(line.substr(0, 16), want);
}

// Text of the k-th line of a thread in the tests below.
std::string threadLine(int thread, int k) {
  return fmt::format("[FIX] thread {} line {} {}", thread, k, std::string(200, 'x'));
}

// Logs `lines` lines from each of `threads` threads at once.
void logFromThreads(int threads, int lines) {
  std::vector<std::jthread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([t, lines] {
      for (int k = 0; k < lines; ++k) logText(threadLine(t, k));
    });
  }
}

// Whether standard error holds every line of logFromThreads, each thread's
// in order, every line whole, and `last` (when given) as the last line.
::testing::AssertionResult allThreadLines(const std::string& out, int threads, int lines,
                                          std::string_view last) {
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[FIX\] .*$)");
  const std::regex threadText(R"(^\[FIX\] thread (\d+) line (\d+) x{200}$)");
  std::vector<int> next(static_cast<size_t>(threads), 0);
  std::string lastText;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    if (!std::regex_match(line, whole)) return ::testing::AssertionFailure() << "torn: " << line;
    lastText = line.substr(20);
    std::smatch m;
    if (!std::regex_match(lastText, m, threadText)) continue;
    const int t = std::stoi(m[1]);
    if (t >= threads || std::stoi(m[2]) != next[static_cast<size_t>(t)]) {
      return ::testing::AssertionFailure() << "out of order: " << line;
    }
    ++next[static_cast<size_t>(t)];
  }
  if (start != out.size()) return ::testing::AssertionFailure() << "unfinished last line";
  for (int t = 0; t < threads; ++t) {
    if (next[static_cast<size_t>(t)] != lines) {
      return ::testing::AssertionFailure()
             << "thread " << t << ": " << next[static_cast<size_t>(t)] << " of " << lines;
    }
  }
  if (!last.empty() && lastText != last) {
    return ::testing::AssertionFailure() << "last line: " << lastText;
  }
  return ::testing::AssertionSuccess();
}

MATCHER_P3(HoldsAllThreadLines, threads, lines, last, "") {
  const auto r = allThreadLines(arg, threads, lines, last);
  *result_listener << r.message();
  return static_cast<bool>(r);
}

TEST(Log, LinesFromManyThreadsArriveWholeAndInOrder) {
  testing::TempDir dir;
  const std::string out = dir.file("stderr");
  {
    StderrToFile redirect(out);
    logFromThreads(8, 300);
  }
  EXPECT_TRUE(allThreadLines(testing::readFile(out).value_or(""), 8, 300, ""));
}

// Standard error of a process held in a small pipe until the process exits:
// the logger's thread is stuck on the full pipe, so lines logged before the
// exit are still pending when it begins. At the exit a relay copies the pipe
// to the real standard error; once the logger's own exit handler has run, a
// last line is logged and standard error goes to /dev/null: what was not
// written by then is lost.
struct HeldStderr {
  int saved = -1;
  int readEnd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::thread relay;
};

HeldStderr& heldStderr() {
  static auto* held = new HeldStderr;
  return *held;
}

void releaseHeldStderr() {
  HeldStderr& h = heldStderr();
  {
    std::lock_guard lock(h.mu);
    h.open = true;
  }
  h.cv.notify_all();
}

// Call before the process logs anything: exit handlers run in the reverse
// order of their registration, so this one runs after the logger's.
void holdStderrUntilExit() {
  HeldStderr& h = heldStderr();
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  h.saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  h.readEnd = fds[0];
  h.relay = std::thread([&h] {
    {
      std::unique_lock lock(h.mu);
      h.cv.wait(lock, [&] { return h.open; });
    }
    char buf[65536];
    for (ssize_t n; (n = ::read(h.readEnd, buf, sizeof buf)) > 0;) {
      if (::write(h.saved, buf, static_cast<size_t>(n)) != n) break;
    }
  });
  std::atexit([] {
    HeldStderr& held = heldStderr();
    logText("[FIX] logged after the logger's exit handler");
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);  // the pipe's last writer: the relay sees its end
    held.relay.join();
  });
}

void exitWithLinesPending(bool keepLogging) {
  holdStderrUntilExit();
  logFromThreads(4, 250);
  if (keepLogging) {
    std::thread([] {
      for (int i = 0;; ++i) logf("[FIX] still logging {}", i);
    }).detach();
  }
  std::atexit(releaseHeldStderr);  // runs before the logger's
  std::exit(0);
}

// A fresh process (the death test starts the test program again) logs from
// several threads and ends as programs do: whatever the logger's thread had
// not written yet still reaches standard error, before a fatal line.
TEST(LogDeathTest, EveryWayOfEndingWritesWhatIsPending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Ending {
    const char* name;
    void (*run)();
    int status;
    const char* last;
  };
  const Ending endings[] = {
      {"fatal",
       [] {
         logFromThreads(4, 250);
         fatalText("[FIX] fatal end");
       },
       1, "[FIX] fatal end"},
      {"flushLog then _Exit",
       [] {
         logFromThreads(4, 250);
         flushLog();
         std::_Exit(3);
       },
       3, ""},
      {"exit", [] { exitWithLinesPending(false); }, 0,
       "[FIX] logged after the logger's exit handler"},
      {"exit while a thread still logs", [] { exitWithLinesPending(true); }, 0, ""},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    EXPECT_EXIT(e.run(), ::testing::ExitedWithCode(e.status),
                HoldsAllThreadLines(4, 250, std::string(e.last)));
  }
}

// Standard error sent into a pipe for a scope; a thread collects what comes
// out once it is let go.
class StderrToPipe {
 public:
  StderrToPipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    flushLog();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
      }
      reading_ = true;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out_.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
  }
  ~StderrToPipe() { finish(); }

  void letGo() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool reading() const { return reading_; }
  // Everything written to the pipe: flushes the logger, puts standard error
  // back and waits for the end of the pipe.
  const std::string& finish() {
    if (reader_.joinable()) {
      letGo();
      flushLog();
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      reader_.join();
    }
    return out_;
  }

 private:
  int saved_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<bool> reading_ = false;
  std::string out_;
  std::thread reader_;
};

// Standard error stops taking lines: past the limit of pending text, the
// caller waits for standard error itself instead of dropping lines or
// holding more, and the order holds across the change of writer.
TEST(Log, OverflowWaitsForStandardErrorAndKeepsTheOrder) {
  constexpr int kLineSize = 1024;
  constexpr int kOverLimit = static_cast<int>(kLogPendingLimit / kLineSize);
  const auto text = [](int k) {
    return fmt::format("[FIX] {:07d} {}", k, std::string(kLineSize - 35, 'y'));
  };
  ASSERT_EQ(text(0).size() + 21, size_t{kLineSize});
  StderrToPipe pipe;
  std::mutex mu;
  std::condition_variable cv;
  int logged = 0;
  // The pipe is let go a while after the pending text reached the limit
  // (the line after the 8191st at the earliest): the next lines can only
  // wait for it.
  std::thread gate([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return logged >= kOverLimit - 1; });
    cv.wait_for(lock, 300ms, [] { return false; });
    lock.unlock();
    pipe.letGo();
  });
  bool waitedForTheReader = false;
  for (int k = 0; k < 2 * kOverLimit; ++k) {
    const bool before = pipe.reading();
    logText(text(k));
    waitedForTheReader |= !before && pipe.reading();
    {
      std::lock_guard lock(mu);
      ++logged;
    }
    cv.notify_all();
  }
  gate.join();
  const auto lines = splitLines(pipe.finish());
  ASSERT_EQ(lines.size(), size_t{2 * kOverLimit});
  for (int k = 0; k < 2 * kOverLimit; ++k) {
    ASSERT_EQ(lines[static_cast<size_t>(k)].substr(20), text(k)) << k;
  }
  EXPECT_TRUE(waitedForTheReader);
}

// The logger's thread, or 0.
int loggerThread() { return testing::threadNamed("fix-log"); }

// The number of times the thread was switched out.
std::string contextSwitches(int tid) {
  const auto status = testing::readFile(fmt::format("/proc/self/task/{}/status", tid));
  const std::regex switches(R"(voluntary_ctxt_switches:\s*(\d+)\n)");
  std::string out;
  for (std::sregex_iterator it(status->begin(), status->end(), switches), end; it != end; ++it) {
    out += (*it)[1].str() + " ";
  }
  return out;
}

// An idle logger sleeps until a line comes: it does not wake to look.
TEST(Log, IdleLoggerThreadDoesNotWake) {
  testing::TempDir dir;
  StderrToFile redirect(dir.file("stderr"));
  logText("[FIX] wakes the logger");
  flushLog();
  const int tid = loggerThread();
  ASSERT_NE(tid, 0);
  std::this_thread::sleep_for(100ms);  // it goes back to sleep
  const std::string before = contextSwitches(tid);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(contextSwitches(tid), before);
}

// The logger's thread moves to the CPU asked for; a CPU the machine lacks is
// refused with the system's reason and leaves it where it was.
TEST(Log, WriterThreadIsPinnedToTheCPUAskedFor) {
  logText("[FIX] starts the logger");
  const int tid = loggerThread();
  ASSERT_NE(tid, 0);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_TRUE(pinLogWriter(cpu));
  cpu_set_t got;
  ASSERT_EQ(sched_getaffinity(tid, sizeof got, &got), 0);
  EXPECT_EQ(CPU_COUNT(&got), 1);
  EXPECT_TRUE(CPU_ISSET(cpu, &got));

  auto missing = pinLogWriter(CPU_SETSIZE - 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pthread_setaffinity_np: Invalid argument");
  auto negative = pinLogWriter(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "CPU -1 out of range");
  ASSERT_EQ(sched_getaffinity(tid, sizeof got, &got), 0);
  EXPECT_TRUE(CPU_ISSET(cpu, &got));
  // Back to every CPU, for the tests that follow in this process.
  ASSERT_EQ(sched_setaffinity(tid, sizeof allowed, &allowed), 0);
}

// A child made by fork() while other threads log has no logger thread and
// may have been forked while they held the logger's locks: its lines are
// written all the same, and none of the parent's pending ones with them.
TEST(Log, ForkedChildLogsWhileOtherThreadsLog) {
  testing::TempDir dir;
  StderrToFile redirect(dir.file("stderr"));
  std::vector<std::jthread> busy;
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([t](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) logf("[FIX] parent {} line {}", t, i);
    });
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      logf("[FIX] child {}", round);
      std::_Exit(0);
    }
    ::close(fds[1]);
    std::string out;
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ::kill(pid, SIGKILL);  // no-op when it ended
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung";
    const auto lines = splitLines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(lines[0].substr(20), fmt::format("[FIX] child {}", round));
  }
}

TEST(LogDeathTest, FatalPrintsItsLineAndExitsWithStatusOne) {
  EXPECT_EXIT(fatalf("Failed to connect: {}", Error("session not found: X")),
              ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Failed to connect: session not found: X\n");
}

TEST(ErrorValue, WrapKeepsKindAndPrintsAsItsMessage) {
  const Error inner("i/o timeout", Error::Kind::kTimeout);
  const Error outer = inner.wrap("failed to read logon response: {}");
  EXPECT_EQ(outer.message(), "failed to read logon response: i/o timeout");
  EXPECT_TRUE(outer.isTimeout());
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
  const Result<int> r = fail("session not found: {}", "RUZU9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "session not found: RUZU9");
  EXPECT_EQ(r.error().kind(), Error::Kind::kOther);
}

}  // namespace
}  // namespace fix
