// What a log line costs the thread that logs it: one market-data line
// through logText, back to back and after the logger has gone idle, and the
// same line through a Batch of 40 (one read's worth on a busy feed). Standard error goes to
// /dev/null (argument 0) or to a file under the working directory (argument 1); the file is emptied
// now and then, outside the timing, so that it stays small.
//
// "proc_cpu_ns" is the CPU time of the whole process per line (not per
// iteration), whichever
// thread spent it: what the line costs the machine, besides the caller.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "fix/base/batch.h"
#include "fix/base/log.h"

namespace fix {
namespace {

constexpr std::string_view kLine =
    "[FIX] MarketData from RUZU Market Data Feed: EURUSD Bid=1.08123 Ask=1.08125";
constexpr int64_t kLinesPerRead = 40;
constexpr int64_t kTruncateEvery = 1 << 16;

double processCpuNs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3);
}

// Standard error sent to /dev/null or to a file for one benchmark run.
class Redirect {
 public:
  explicit Redirect(int64_t toFile) {
    saved_ = ::dup(STDERR_FILENO);
    fd_ = toFile != 0 ? ::open("log_bench.stderr", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644)
                      : ::open("/dev/null", O_WRONLY);
    if (saved_ < 0 || fd_ < 0 || ::dup2(fd_, STDERR_FILENO) < 0) std::abort();
    toFile_ = toFile != 0;
  }
  ~Redirect() {
    flushLog();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    if (toFile_) ::unlink("log_bench.stderr");
  }
  // Empties the file, outside the timing.
  void trim(benchmark::State& state) {
    if (!toFile_) return;
    state.PauseTiming();
    flushLog();
    if (::ftruncate(fd_, 0) != 0) std::abort();
    state.ResumeTiming();
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
  bool toFile_ = false;
};

void BM_LogLine(benchmark::State& state) {
  Redirect redirect(state.range(0));
  const double cpuBefore = processCpuNs();
  int64_t n = 0;
  for (auto _ : state) {
    logText(kLine);
    if (++n % kTruncateEvery == 0) redirect.trim(state);
  }
  flushLog();
  state.counters["proc_cpu_ns"] =
      benchmark::Counter((processCpuNs() - cpuBefore) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LogLine)->ArgName("file")->Arg(0)->Arg(1)->UseRealTime();

// A line after the logger has gone idle, as on a feed of a few thousand
// messages a second: the caller pays for waking the logger's thread (or,
// written at once, for the write).
void BM_LogLineAfterIdle(benchmark::State& state) {
  Redirect redirect(state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
    logText(kLine);
    if (++n % kTruncateEvery == 0) redirect.trim(state);
  }
}
BENCHMARK(BM_LogLineAfterIdle)->ArgName("file")->Arg(0)->Arg(1);

// One iteration is one read: 40 lines held, then committed.
void BM_BatchLogLines40(benchmark::State& state) {
  Redirect redirect(state.range(0));
  const double cpuBefore = processCpuNs();
  int64_t n = 0;
  Batch batch;
  for (auto _ : state) {
    for (int64_t i = 0; i < kLinesPerRead; ++i) batch.log(kLine);
    batch.commit();
    if (++n % (kTruncateEvery / kLinesPerRead) == 0) redirect.trim(state);
  }
  flushLog();
  state.counters["proc_cpu_ns"] = benchmark::Counter(
      (processCpuNs() - cpuBefore) / static_cast<double>(state.iterations() * kLinesPerRead));
  state.SetItemsProcessed(state.iterations() * kLinesPerRead);
}
BENCHMARK(BM_BatchLogLines40)->ArgName("file")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace fix
