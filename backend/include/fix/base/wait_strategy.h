// How a taker waits for a record: blocked on a condition variable (the
// default; costs nothing while idle, but each record must wake the taker),
// spinning a little and then yielding before it blocks (a taker that is
// usually busy is seldom put to sleep), or spinning without end (a core of
// its own, no wake-up ever; for a desk that gives the taker a core).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

namespace fix {

enum class WaitStrategy : uint8_t { kBlocking, kSpinYield, kBusySpin };

// The setting's names: "blocking", "spin-yield", "busy-spin".
inline std::string_view waitStrategyName(WaitStrategy w) {
  switch (w) {
    case WaitStrategy::kSpinYield:
      return "spin-yield";
    case WaitStrategy::kBusySpin:
      return "busy-spin";
    case WaitStrategy::kBlocking:
      break;
  }
  return "blocking";
}

inline std::optional<WaitStrategy> parseWaitStrategy(std::string_view text) {
  for (auto w : {WaitStrategy::kBlocking, WaitStrategy::kSpinYield, WaitStrategy::kBusySpin}) {
    if (text == waitStrategyName(w)) return w;
  }
  return std::nullopt;
}

// Tells the core that this is a spin loop (lets its sibling thread run and
// saves power); nothing where the architecture has no such hint.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How long kSpinYield spins, then yields, before the taker blocks: a
// record that follows within the first span is taken without a system call,
// one within the second without a wake-up.
inline constexpr std::chrono::microseconds kSpinFor{20};
inline constexpr std::chrono::microseconds kYieldFor{500};

// Spins as `w` says until `ready()` is true (true) or the spinning is over
// (false): at once for kBlocking, after the spans above for kSpinYield, and
// only at the deadline for kBusySpin. The caller then blocks, or returns at
// its deadline.
template <typename Ready, typename Clock, typename Dur>
bool spinUntil(WaitStrategy w, const Ready& ready, std::chrono::time_point<Clock, Dur> deadline) {
  if (w == WaitStrategy::kBlocking) return false;
  // The clock is read once per round of checks: a check is a load, a
  // clock read costs ten of them.
  constexpr int kChecksPerRound = 64;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < kChecksPerRound; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (Clock::now() >= deadline) return false;
    if (w == WaitStrategy::kBusySpin) continue;
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= kSpinFor + kYieldFor) return false;
    if (spent >= kSpinFor) std::this_thread::yield();
  }
}

}  // namespace fix
