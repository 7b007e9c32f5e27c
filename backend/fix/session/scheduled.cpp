// Scheduled sessions: Connect arms the session and its task follows the
// clock, logging on inside each window and out at its end; new periods and
// the reset_on_logout/reset_on_disconnect rules start the numbers at 1.
#include <algorithm>

#include "fix/base/log.h"
#include "fix/codec/tags.h"
#include "fix/session/session.h"

namespace fix {

WallClock& LPSession::wallClock() const { return timings_.clock(); }

Result<void> LPSession::armSchedule() {
  uint64_t arming;
  {
    WriterLock lock(mu);
    if (armed) return fail("session already armed: {}", settings_.ID);
    if (Status == kLoggedIn || Status == kConnecting) return fail("session already {}", Status);
    armed = true;
    arming = ++armings;
    ++reconnectSeries;  // the schedule takes the place of a pending reconnect
  }
  logf("[FIX] Schedule armed for {} (time zone {})", settings_.Name, schedule->timeZoneName());
  host_.wakeTasks();
  host_.startTask([self = shared_from_this(), arming] { self->scheduleLoop(arming); });
  return {};
}

void LPSession::disarmSchedule() {
  {
    WriterLock lock(mu);
    if (!armed) return;
    armed = false;
  }
  logf("[FIX] Schedule disarmed for {}", settings_.Name);
  wallClock().wake();
}

bool LPSession::mayReconnect() const { return !schedule || schedule->inside(wallClock().now()); }

void LPSession::scheduleLoop(uint64_t arming) {
  const Schedule& rules = *schedule;
  WallClock& clock = wallClock();
  auto current = [&] {
    if (host_.closing()) return false;
    ReaderLock lock(mu);
    return armed && armings == arming;
  };
  while (current()) {
    const Time now = clock.now();
    std::string status;
    Time began;
    {
      ReaderLock lock(mu);
      status = Status;
      began = periodBegan;
    }
    if (!rules.inside(now)) {
      // A reconnect under way or a connection up ends here, and so does a
      // reconnect that waits: the next window's attempt takes its place.
      if (status != kDisconnected) {
        logf("[FIX] Session window of {} closed: logging out", settings_.Name);
        disconnect();
      } else {
        {
          WriterLock lock(mu);
          ++reconnectSeries;
        }
        host_.wakeTasks();
      }
      const ScheduleWindow next = rules.window(now);
      logf("[FIX] {} waits for its session window: opens {}, closes {}", settings_.Name,
           formatInstant(next.open), formatInstant(next.close));
      (void)clock.waitUntil(next.open, current);
      continue;
    }
    if (status == kLoggedIn && began != kZeroTime && began != rules.periodStart(now)) {
      logf("[FIX] New session period for {}: logging out to reset sequence numbers",
           settings_.Name);
      disconnect();
      status = kDisconnected;
    }
    const ScheduleWindow window = rules.window(now);
    if (status == kDisconnected) {
      if (rules.hasWindows()) {
        logf("[FIX] Session window of {} open until {}: logging on", settings_.Name,
             formatInstant(window.close));
      }
      std::optional<uint64_t> disconnects;
      {
        // Checked with the start under one lock: a Disconnect disarms
        // before it counts, so it either stops this attempt or comes first.
        WriterLock lock(mu);
        if (!armed || armings != arming || host_.closing()) break;
        if (beginConnect()) {
          ++reconnectSeries;
          disconnects = callerDisconnects;
        }
      }
      if (disconnects) {
        host_.wakeTasks();
        if (!connect(std::nullopt, disconnects)) {
          // Failed attempts inside the window are retried as a lost
          // session's are (none with ReconnectInterval 0).
          uint64_t series = 0;
          {
            WriterLock lock(mu);
            if (armed && armings == arming && Status == kDisconnected && !host_.closing() &&
                settings_.ReconnectInterval.count() > 0) {
              series = ++reconnectSeries;
            }
          }
          if (series != 0) {
            host_.startTask([self = shared_from_this(), series] { self->reconnectLoop(series); });
          }
        }
      }
    }
    const Time until =
        std::min(rules.hasWindows() ? window.close : Time::max(), rules.nextPeriodStart(now));
    (void)clock.waitUntil(until, current);
  }
}

uint64_t LPSession::logoutsExchanged() const {
  const size_t slot = msgTypeSlot(msgtype::Logout);
  return counters_.sent[slot].load(std::memory_order_relaxed) +
         counters_.received[slot].load(std::memory_order_relaxed);
}

bool LPSession::resetBeforeLogon() {
  bool due;
  bool used;
  {
    WriterLock lock(mu);
    logoutsAtLogon = logoutsExchanged();
    due = logonResets;
    logonResets = false;
    used = core_.outSeqNum() != 0 || core_.inSeqNum() != 0;
  }
  bool newPeriod = false;
  if (schedule) {
    const Time period = schedule->periodStart(wallClock().now());
    const std::optional<Time> saved = periodFile.load();
    if (saved && *saved != period) {
      newPeriod = true;
      const Result<std::string> rotated = outbound_.rotateHistory(
          [&](const std::string& history) { return historyKeptAs(history, *saved); });
      if (rotated) {
        logf("[FIX] New session period for {} began {}: the last one's history is kept as {}",
             settings_.ID, formatInstant(period), *rotated);
      } else {
        logf("[FIX] New session period for {} began {}: {}", settings_.ID, formatInstant(period),
             rotated.error());
      }
    }
    if (saved != period) {
      if (auto written = periodFile.save(period); !written) {
        logf("[FIX] Could not save the session period of {}: {}", settings_.ID, written.error());
      }
    }
    WriterLock lock(mu);
    periodBegan = period;
  }
  if (newPeriod || (due && used)) resetSequenceNumbers();
  return newPeriod || due;
}

void LPSession::resetAfterEnd() {
  {
    ReaderLock lock(mu);
    if (!logonResets || Status == kLoggedIn || (core_.outSeqNum() == 0 && core_.inSeqNum() == 0))
      return;
  }
  // A send that takes a number after this still finds the Logon's own
  // reset (the Logon resets again when numbers were used).
  resetSequenceNumbers();
}

}  // namespace fix
