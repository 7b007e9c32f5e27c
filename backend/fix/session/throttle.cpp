/*
 * Admits, delays or refuses outgoing messages by keeping one signed token balance under mu_.
 * take() brings the balance up to date through refill(), then spends a token, books one ahead and
 * sleeps, or fails. close() sets a flag under the same mutex, which take() checks on entry and
 * again while it waits.
 */
#include "fix/session/throttle.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fix/base/fail.h"

namespace fix {

Throttle::Throttle(const ThrottleSettings& settings, std::string name, SessionCounters& counters)
    : settings_(settings),
      name_(std::move(name)),
      counters_(counters),
      tokens_(static_cast<double>(std::max<int64_t>(settings.burst, 1))),
      refilled_(Clock::now()) {}

void Throttle::refill(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  // Gains pay off reserved tokens first: at 10 a second, 0.2 s lifts -1.5 to 0.5.
  tokens_ = std::min(tokens_ + elapsed * static_cast<double>(settings_.perSecond),
                     static_cast<double>(std::max<int64_t>(settings_.burst, 1)));
}

Result<void> Throttle::take(std::optional<std::chrono::milliseconds> wait) {
  // Past this point perSecond is above 0, as the division below needs.
  if (!limited()) return {};
  const std::chrono::milliseconds allowed = wait.value_or(settings_.wait);
  MutexLock lock(mu_);
  if (closed_) return fail("session {} is closed", name_);
  const Clock::time_point now = Clock::now();
  refill(now);
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return {};
  }
  // When the token this caller would take is gained: after those reserved
  // before it.
  const auto due = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             (1 - tokens_) / static_cast<double>(settings_.perSecond)));
  // At 10 a second with tokens_ at -1, due is 200 ms away, so a 150 ms wait is refused; the
  // balance stays untouched.
  if (allowed.count() <= 0 || due > now + allowed) {
    bump(counters_.throttleRefused);
    const std::string limit =
        fmt::format("throttled: session {} is at its limit ({} a second, burst {})", name_,
                    settings_.perSecond, std::max<int64_t>(settings_.burst, 1));
    if (allowed.count() <= 0) return fail("{}", limit);
    return fail("{}, and no room comes within {} ms", limit, allowed.count());
  }
  // Booked before the wait releases mu_, so the next caller computes a later due time.
  tokens_ -= 1;
  bump(counters_.throttleDelayed);
  // Only a close wakes a waiter early: each sleeps until its own token is
  // due.
  if (cv_.wait_until(mu_, due, [this]() FIX_REQUIRES(mu_) { return closed_; })) {
    return fail("session {} is closed", name_);
  }
  return {};
}

void Throttle::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace fix
