// Scheduled sessions: Connect arms the session and its task follows the
// clock, logging on inside each window and out at its end; new periods and
// the reset_on_logout/reset_on_disconnect rules start the numbers at 1.
#include <algorithm>

#include "fix/base/log.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {

WallClock& GatewayImpl::wallClock() const {
  return timings_.wallClock ? *timings_.wallClock : *WallClock::system();
}

Result<void> GatewayImpl::armSchedule(const std::shared_ptr<LPSession>& sp) {
  LPSession& s = *sp;
  uint64_t arming;
  {
    WriterLock lock(s.mu);
    if (s.armed) return fail("session already armed: {}", s.ID);
    if (s.Status == kLoggedIn || s.Status == kConnecting)
      return fail("session already {}", s.Status);
    s.armed = true;
    arming = ++s.armings;
    ++s.reconnectSeries;  // the schedule takes the place of a pending reconnect
  }
  logf("[FIX] Schedule armed for {} (time zone {})", s.Name, s.schedule->timeZoneName());
  wakeTasks();
  startTask([this, sp, arming] { scheduleLoop(sp, arming); });
  return {};
}

void GatewayImpl::disarmSchedule(LPSession& s) {
  {
    WriterLock lock(s.mu);
    if (!s.armed) return;
    s.armed = false;
  }
  logf("[FIX] Schedule disarmed for {}", s.Name);
  wallClock().wake();
}

bool GatewayImpl::mayReconnect(const LPSession& s) const {
  return !s.schedule || s.schedule->inside(wallClock().now());
}

void GatewayImpl::scheduleLoop(const std::shared_ptr<LPSession>& sp, uint64_t arming) {
  LPSession& s = *sp;
  const Schedule& schedule = *s.schedule;
  WallClock& clock = wallClock();
  auto current = [&] {
    if (closing_) return false;
    ReaderLock lock(s.mu);
    return s.armed && s.armings == arming;
  };
  while (current()) {
    const Time now = clock.now();
    std::string status;
    Time began;
    {
      ReaderLock lock(s.mu);
      status = s.Status;
      began = s.periodBegan;
    }
    if (!schedule.inside(now)) {
      // A reconnect under way or a connection up ends here, and so does a
      // reconnect that waits: the next window's attempt takes its place.
      if (status != kDisconnected) {
        logf("[FIX] Session window of {} closed: logging out", s.Name);
        disconnectSession(s);
      } else {
        {
          WriterLock lock(s.mu);
          ++s.reconnectSeries;
        }
        wakeTasks();
      }
      const ScheduleWindow next = schedule.window(now);
      logf("[FIX] {} waits for its session window: opens {}, closes {}", s.Name,
           formatInstant(next.open), formatInstant(next.close));
      (void)clock.waitUntil(next.open, current);
      continue;
    }
    if (status == kLoggedIn && began != kZeroTime && began != schedule.periodStart(now)) {
      logf("[FIX] New session period for {}: logging out to reset sequence numbers", s.Name);
      disconnectSession(s);
      status = kDisconnected;
    }
    const ScheduleWindow window = schedule.window(now);
    if (status == kDisconnected) {
      if (schedule.hasWindows()) {
        logf("[FIX] Session window of {} open until {}: logging on", s.Name,
             formatInstant(window.close));
      }
      std::optional<uint64_t> disconnects;
      {
        // Checked with the start under one lock: a Disconnect disarms
        // before it counts, so it either stops this attempt or comes first.
        WriterLock lock(s.mu);
        if (!s.armed || s.armings != arming || closing_) break;
        if (beginConnect(s)) {
          ++s.reconnectSeries;
          disconnects = s.callerDisconnects;
        }
      }
      if (disconnects) {
        wakeTasks();
        if (!connectSession(sp, std::nullopt, disconnects)) {
          // Failed attempts inside the window are retried as a lost
          // session's are (none with ReconnectInterval 0).
          uint64_t series = 0;
          {
            WriterLock lock(s.mu);
            if (s.armed && s.armings == arming && s.Status == kDisconnected && !closing_ &&
                s.ReconnectInterval.count() > 0) {
              series = ++s.reconnectSeries;
            }
          }
          if (series != 0) startTask([this, sp, series] { reconnectLoop(sp, series); });
        }
      }
    }
    const Time until =
        std::min(schedule.hasWindows() ? window.close : Time::max(), schedule.nextPeriodStart(now));
    (void)clock.waitUntil(until, current);
  }
}

uint64_t GatewayImpl::logoutsExchanged(const LPSession& s) {
  const size_t slot = msgTypeSlot(msgtype::Logout);
  return s.counters.sent[slot].load(std::memory_order_relaxed) +
         s.counters.received[slot].load(std::memory_order_relaxed);
}

bool GatewayImpl::resetBeforeLogon(LPSession& s) {
  bool due;
  bool used;
  {
    WriterLock lock(s.mu);
    s.logoutsAtLogon = logoutsExchanged(s);
    due = s.logonResets;
    s.logonResets = false;
    used = s.OutSeqNum != 0 || s.InSeqNum != 0;
  }
  bool newPeriod = false;
  if (s.schedule) {
    const Time period = s.schedule->periodStart(wallClock().now());
    const std::optional<Time> saved = s.periodFile.load();
    if (saved && *saved != period) {
      newPeriod = true;
      const Result<std::string> rotated = s.outbound.rotateHistory(
          [&](const std::string& history) { return historyKeptAs(history, *saved); });
      if (rotated) {
        logf("[FIX] New session period for {} began {}: the last one's history is kept as {}", s.ID,
             formatInstant(period), *rotated);
      } else {
        logf("[FIX] New session period for {} began {}: {}", s.ID, formatInstant(period),
             rotated.error());
      }
    }
    if (saved != period) {
      if (auto written = s.periodFile.save(period); !written) {
        logf("[FIX] Could not save the session period of {}: {}", s.ID, written.error());
      }
    }
    WriterLock lock(s.mu);
    s.periodBegan = period;
  }
  if (newPeriod || (due && used)) s.resetSequenceNumbers();
  return newPeriod || due;
}

void GatewayImpl::resetAfterEnd(LPSession& s) {
  {
    ReaderLock lock(s.mu);
    if (!s.logonResets || s.Status == kLoggedIn || (s.OutSeqNum == 0 && s.InSeqNum == 0)) return;
  }
  // A send that takes a number after this still finds the Logon's own
  // reset (the Logon resets again when numbers were used).
  s.resetSequenceNumbers();
}

}  // namespace fix
