// A session's schedule: the windows in which it is logged on and the
// periods its sequence numbers live for. A daily window opens at
// StartTime on each of its Weekdays (every day when none are named) and
// closes at EndTime, on the next day when EndTime is not after StartTime. A
// weekly window opens on StartDay at StartTime and closes on EndDay at
// EndTime. Times are wall-clock times in TimeZone (UTC when empty), so a
// window keeps its local hours across daylight-saving changes. A period
// begins at each window's open and, with ResetTime, at that time of every
// day; a session with only ResetTime is never outside its window. Pure and
// immutable: safe to share between threads.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fix/base/clock.h"
#include "fix/base/error.h"
#include "fix/config.h"

namespace date {
class time_zone;
}

namespace fix {

struct ScheduleWindow {
  Time open = kZeroTime;
  Time close = kZeroTime;
};

class Schedule {
 public:
  // The session's schedule; none when it names no schedule key. Fails with
  // the key at fault when a key is malformed or a combination makes no
  // sense (an end without a start, weekdays on a weekly window, an unknown
  // time zone).
  static Result<std::optional<Schedule>> fromSettings(const SessionSettings& s);

  // Whether the schedule has windows (StartTime and EndTime), rather than
  // resets alone.
  bool hasWindows() const { return windows_; }
  // Whether the session may be logged on at `t`.
  bool inside(Time t) const;
  // The window that holds `t`, else the next one to open after it. For a
  // schedule without windows, kZeroTime both.
  ScheduleWindow window(Time t) const;
  // When the period that `t` belongs to began: the latest window open or
  // reset time at or before `t`.
  Time periodStart(Time t) const;
  // The first instant after `t` at which a new period begins.
  Time nextPeriodStart(Time t) const;
  // The name of the time zone the times are read in.
  const std::string& timeZoneName() const { return zoneName_; }

 private:
  Schedule() = default;

  struct Candidates;
  // The windows that open within about a week either side of `t`, in order.
  Candidates windowsAround(Time t) const;
  // The reset times from the local day before `t` to two days after it.
  std::vector<Time> resetsAround(Time t) const;

  const date::time_zone* zone_ = nullptr;
  std::string zoneName_;
  bool windows_ = false;
  bool weekly_ = false;
  std::chrono::seconds start_{0}, end_{0};
  unsigned startDay_ = 0, endDay_ = 0;  // weekly: 0 is Sunday
  std::array<bool, 7> days_{};          // daily: the days a window opens on
  std::optional<std::chrono::seconds> reset_;
};

// "HH:MM:SS" as a time of day, or none.
std::optional<std::chrono::seconds> parseTimeOfDay(std::string_view text);
// A day's English name or its first three letters, any case, as 0 (Sunday)
// to 6, or none.
std::optional<unsigned> parseWeekday(std::string_view text);
// "Mon-Fri", "Mon,Wed,Fri" or a mix ("Mon-Wed,Fri"), as the days named; a
// range may wrap past Saturday ("Sun-Thu", "Fri-Mon"). None when malformed.
std::optional<std::array<bool, 7>> parseWeekdays(std::string_view text);
// An instant as "YYYY-MM-DDTHH:MM:SSZ".
std::string formatInstant(Time t);

}  // namespace fix
