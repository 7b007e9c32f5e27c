// Schedules over Howard Hinnant's date/tz, which reads the system's tzdata
// (/usr/share/zoneinfo): local wall-clock times are turned into instants
// per day, so each window follows its zone's daylight-saving rules.
#include "fix/session/schedule.h"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "fix/base/fail.h"

namespace fix {
namespace {

using std::chrono::seconds;

// The position of a name is its day number, Sunday 0, which parseWeekday returns and which indexes
// days_ and matches date's c_encoding().
constexpr std::string_view kDayNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                          "thursday", "friday", "saturday"};

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for a negative char, which a byte above 127 may be, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// How far back and ahead of an instant windows are looked for: a weekly
// window opens within a week, and a local day may lie a day off UTC.
constexpr int kDaysAround = 9;

}  // namespace

std::optional<seconds> parseTimeOfDay(std::string_view text) {
  // The length is checked first, so that every index below stays inside the text.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    // The digit pairs start at 0, 3 and 6: "17:30:05" gives 17, 30 and 5.
    const char a = text[i * 3], b = text[i * 3 + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    parts[i] = (a - '0') * 10 + (b - '0');
  }
  // "24:00:00" is refused; a window that ends at midnight has the end "00:00:00", which counts as
  // the next day's.
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return seconds(parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

std::optional<unsigned> parseWeekday(std::string_view text) {
  const std::string name = lower(trim(text));
  for (unsigned d = 0; d < 7; ++d) {
    if (name == kDayNames[d] || (name.size() == 3 && kDayNames[d].substr(0, 3) == name)) return d;
  }
  return std::nullopt;
}

std::optional<std::array<bool, 7>> parseWeekdays(std::string_view text) {
  std::array<bool, 7> days{};
  bool any = false;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-');
    // Without a dash the whole item is one day. An empty item, from an empty text or a trailing
    // comma, names no day and fails the list.
    const auto first = parseWeekday(item.substr(0, dash));
    if (!first) return std::nullopt;
    unsigned last = *first;
    if (dash != std::string_view::npos) {
      const auto end = parseWeekday(item.substr(dash + 1));
      if (!end) return std::nullopt;
      last = *end;
    }
    // Marks the day before testing for the end, so a single day takes one step. "Fri-Mon" goes 5,
    // 6, 0, 1.
    for (unsigned d = *first;; d = (d + 1) % 7) {
      days[d] = true;
      if (d == last) break;
    }
    any = true;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return days;
}

std::string formatInstant(Time t) {
  // Rounding down to whole seconds keeps %S from printing a fraction.
  return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<seconds>(t));
}

Result<std::optional<Schedule>> Schedule::fromSettings(const SessionSettings& s) {
  const bool any = !s.StartTime.empty() || !s.EndTime.empty() || !s.StartDay.empty() ||
                   !s.EndDay.empty() || !s.Weekdays.empty() || !s.ResetTime.empty() ||
                   !s.TimeZone.empty();
  // Success with no schedule inside, which callers can tell from a failure.
  if (!any) return std::optional<Schedule>();
  auto bad = [&](std::string_view key, const std::string& value, std::string_view want) {
    return fail("{} of session \"{}\" must be {}, not \"{}\"", key, s.ID, want, value);
  };
  Schedule out;
  out.zoneName_ = s.TimeZone.empty() ? "UTC" : s.TimeZone;
  // locate_zone throws for a name it does not know; the exception ends here and becomes a failed
  // Result.
  try {
    out.zone_ = date::locate_zone(out.zoneName_);
  } catch (const std::exception&) {
    return bad("time_zone", s.TimeZone, "an IANA time zone name (America/New_York)");
  }
  // True when exactly one of the two is set.
  if (s.StartTime.empty() != s.EndTime.empty()) {
    return fail("session \"{}\" needs both start_time and end_time", s.ID);
  }
  out.windows_ = !s.StartTime.empty();
  if (out.windows_) {
    const auto start = parseTimeOfDay(s.StartTime);
    if (!start) return bad("start_time", s.StartTime, "HH:MM:SS");
    const auto end = parseTimeOfDay(s.EndTime);
    if (!end) return bad("end_time", s.EndTime, "HH:MM:SS");
    out.start_ = *start;
    out.end_ = *end;
  }
  if (s.StartDay.empty() != s.EndDay.empty()) {
    return fail("session \"{}\" needs both start_day and end_day", s.ID);
  }
  out.weekly_ = !s.StartDay.empty();
  if (out.weekly_) {
    if (!out.windows_) return fail("session \"{}\": start_day needs start_time and end_time", s.ID);
    if (!s.Weekdays.empty()) {
      return fail("session \"{}\": weekdays is for a daily window, not with start_day", s.ID);
    }
    const auto startDay = parseWeekday(s.StartDay);
    if (!startDay) return bad("start_day", s.StartDay, "a day of the week");
    const auto endDay = parseWeekday(s.EndDay);
    if (!endDay) return bad("end_day", s.EndDay, "a day of the week");
    out.startDay_ = *startDay;
    out.endDay_ = *endDay;
  }
  // A daily window opens on all days unless weekdays are named. A weekly one never consults days_.
  out.days_.fill(true);
  if (!s.Weekdays.empty()) {
    if (!out.windows_) return fail("session \"{}\": weekdays needs start_time and end_time", s.ID);
    const auto days = parseWeekdays(s.Weekdays);
    if (!days) return bad("weekdays", s.Weekdays, "days such as Mon-Fri or Mon,Wed,Fri");
    out.days_ = *days;
  }
  if (!s.ResetTime.empty()) {
    const auto reset = parseTimeOfDay(s.ResetTime);
    if (!reset) return bad("reset_time", s.ResetTime, "HH:MM:SS");
    out.reset_ = *reset;
  }
  // Days without times have failed above, so only a lone time_zone gets here.
  if (!out.windows_ && !out.reset_) {
    return fail("session \"{}\": time_zone needs start_time and end_time or reset_time", s.ID);
  }
  return std::optional<Schedule>(std::move(out));
}

struct Schedule::Candidates {
  std::vector<ScheduleWindow> windows;  // in order of their opens
};

Schedule::Candidates Schedule::windowsAround(Time t) const {
  Candidates c;
  if (!windows_) return c;
  // The days are counted from the date in the zone, not in UTC: 02:00 UTC on a Tuesday is still
  // Monday in New York.
  const auto local = zone_->to_local(std::chrono::floor<seconds>(t));
  const date::local_days today = std::chrono::floor<date::days>(local);
  // Days from the open's date to the close's.
  int closeDays;
  if (weekly_) {
    // Adding 7 keeps the unsigned subtraction from wrapping: Friday (5) to Monday (1) is (1 + 7 -
    // 5) % 7 = 3 days.
    closeDays = static_cast<int>((endDay_ + 7 - startDay_) % 7);
    // On one and the same day, 08:00 to 17:00 closes that day, but 17:00 to 08:00 runs until the
    // next week.
    if (closeDays == 0 && end_ <= start_) closeDays = 7;
  } else {
    // Equal times make a window of a full day.
    closeDays = end_ <= start_ ? 1 : 0;
  }
  // A local time that a daylight-saving change skips is read as the
  // change's instant; one it repeats, as its first occurrence.
  auto instant = [&](date::local_seconds l) -> Time {
    // Without a choice, to_sys throws for a local time that is skipped or repeated.
    return zone_->to_sys(l, date::choose::earliest);
  };
  // Going up by day gives the order window() relies on, and the days ahead include each weekday,
  // so an open after `t` is among them.
  for (int offset = -kDaysAround; offset <= kDaysAround; ++offset) {
    const date::local_days day = today + date::days(offset);
    const unsigned wd = date::weekday(day).c_encoding();
    // The day tested is that of the open: a Friday window that runs overnight closes on Saturday
    // even if Saturday is not listed.
    if (weekly_ ? wd != startDay_ : !days_[wd]) continue;
    // Open and close are each converted from their own local date, so a window across a clock
    // change may last an hour more or less.
    c.windows.push_back({instant(day + start_), instant(day + date::days(closeDays) + end_)});
  }
  return c;
}

bool Schedule::inside(Time t) const {
  if (!windows_) return true;
  const ScheduleWindow w = window(t);
  // window() may return one that is still to open, so `t` is tested again. The close itself is
  // already outside.
  return w.open <= t && t < w.close;
}

ScheduleWindow Schedule::window(Time t) const {
  const Candidates c = windowsAround(t);
  // Windows that hold `t` go first. Where one closes as the next opens, that instant belongs to
  // the next.
  for (const ScheduleWindow& w : c.windows) {
    if (w.open <= t && t < w.close) return w;
  }
  for (const ScheduleWindow& w : c.windows) {
    if (w.open > t) return w;
  }
  return {};
}

std::vector<Time> Schedule::resetsAround(Time t) const {
  std::vector<Time> out;
  if (!reset_) return out;
  const auto local = zone_->to_local(std::chrono::floor<seconds>(t));
  const date::local_days today = std::chrono::floor<date::days>(local);
  // With a reset at 17:00, at 09:00 the latest one is yesterday's and the next is today's; after
  // 17:00 the next is tomorrow's.
  for (int offset = -1; offset <= 2; ++offset) {
    out.push_back(zone_->to_sys(today + date::days(offset) + *reset_, date::choose::earliest));
  }
  return out;
}

// The result depends on the schedule's times, not on where in the period `t` lies, so scheduleLoop
// and resetBeforeLogon can compare it for equality.
Time Schedule::periodStart(Time t) const {
  Time latest = kZeroTime;
  for (const ScheduleWindow& w : windowsAround(t).windows) {
    // The close does not matter here: after a window has closed, its period goes on until the next
    // open or reset. With 08:00 to 17:00 and a reset at 12:00, the period at 20:00 began at 12:00.
    if (w.open <= t) latest = std::max(latest, w.open);
  }
  for (const Time r : resetsAround(t)) {
    if (r <= t) latest = std::max(latest, r);
  }
  return latest;
}

Time Schedule::nextPeriodStart(Time t) const {
  Time next = Time::max();
  for (const ScheduleWindow& w : windowsAround(t).windows) {
    // Strictly after `t`: scheduleLoop waits until this instant, and one equal to `t` would make
    // it wake at once, again and again.
    if (w.open > t) next = std::min(next, w.open);
  }
  for (const Time r : resetsAround(t)) {
    if (r > t) next = std::min(next, r);
  }
  return next;
}

}  // namespace fix
