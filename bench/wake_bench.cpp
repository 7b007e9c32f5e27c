// What one wake-up of a sleeping thread costs on this machine, the floor
// under a blocking consumer: the waker's own time in notify_one (what the
// reader pays per hand-over when its taker sleeps), the time until the
// woken thread runs, and a notify with nobody asleep. On a VM whose idle
// vCPUs halt at once, the waker's call includes an exit to the hypervisor.
//
//   wake_bench [--json FILE]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2000;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Quantiles {
  double p50 = 0, p99 = 0;
};

Quantiles quantiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const char* jsonPath = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) jsonPath = argv[i + 1];
  }
  std::mutex mu;
  std::condition_variable cv;
  int posted = 0, seen = 0;  // guarded by mu
  Clock::time_point ranAt;   // guarded by mu
  std::vector<double> notifyCost, wakeToRun, notifyNone;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    for (int i = 1; i <= kRounds; ++i) {
      cv.wait(lock, [&] { return posted >= i; });
      ranAt = Clock::now();
      seen = i;
      cv.notify_all();
    }
  });
  for (int i = 1; i <= kRounds; ++i) {
    // Long enough for the waiter's vCPU to go idle, as between messages.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto before = Clock::now();
    {
      std::lock_guard lock(mu);
      posted = i;
    }
    cv.notify_one();
    const auto after = Clock::now();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen >= i; });
    notifyCost.push_back(us(after - before));
    wakeToRun.push_back(us(ranAt - before));
  }
  waiter.join();
  for (int i = 0; i < kRounds; ++i) {
    const auto before = Clock::now();
    {
      std::lock_guard lock(mu);
      ++posted;
    }
    cv.notify_one();
    notifyNone.push_back(us(Clock::now() - before));
  }
  const Quantiles cost = quantiles(notifyCost), run = quantiles(wakeToRun),
                  none = quantiles(notifyNone);
  std::printf("wake-up of a sleeping thread (%d rounds)\n", kRounds);
  std::printf("  waker's put + notify_one: p50 %.2f us  p99 %.2f us\n", cost.p50, cost.p99);
  std::printf("  until the woken thread runs: p50 %.2f us  p99 %.2f us\n", run.p50, run.p99);
  std::printf("  put + notify_one, nobody asleep: p50 %.2f us  p99 %.2f us\n", none.p50, none.p99);
  if (jsonPath) {
    if (FILE* f = std::fopen(jsonPath, "w")) {
      std::fprintf(f,
                   "{\"notify_sleeping_us\": {\"p50\": %.2f, \"p99\": %.2f}, "
                   "\"wake_to_run_us\": {\"p50\": %.2f, \"p99\": %.2f}, "
                   "\"notify_none_us\": {\"p50\": %.2f, \"p99\": %.2f}}\n",
                   cost.p50, cost.p99, run.p50, run.p99, none.p50, none.p99);
      std::fclose(f);
    }
  }
  return 0;
}
