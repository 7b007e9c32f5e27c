// Schedules alone, without sockets: for an instant, whether the session may
// be logged on, the window that holds it or opens next, and the period it
// belongs to. The dates are real ones, so the zones' daylight-saving rules
// are those of the system's tzdata.
#include "fix/session/schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "fix/base/text.h"

namespace fix::testing {
namespace {

// "YYYYMMDD-HH:MM:SS" in UTC.
Time at(const char* utc) { return *parseUTCTimestamp(utc); }

// One row of schedule keys in the order the tables below fill them positionally. An initializer
// may stop early and the members left out stay empty, so a new member belongs at the end, or the
// values in the existing rows shift to the wrong keys.
struct Keys {
  std::string start, end, startDay, endDay, weekdays, zone, reset;
};

// Every case gets the session ID S, which the expected error texts in BrokenKeysAreNamed quote, so
// changing it here breaks those comparisons.
SessionSettings settings(const Keys& k) {
  return SessionSettings{.ID = "S",
                         .StartTime = k.start,
                         .EndTime = k.end,
                         .StartDay = k.startDay,
                         .EndDay = k.endDay,
                         .Weekdays = k.weekdays,
                         .TimeZone = k.zone,
                         .ResetTime = k.reset};
}

// For keys that must give a schedule. The result has two layers: the outer one holds a value or an
// error, the inner one may be empty when no schedule is configured, hence the double dereference.
// The checks are EXPECT because gtest's ASSERT macros return without a value and can't be used in
// a function that returns one.
Schedule scheduleOf(const Keys& k) {
  auto s = Schedule::fromSettings(settings(k));
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s && *s);
  return **s;
}

const Keys kDaily{"09:00:00", "17:00:00"};
// The end is earlier in the day than the start, so the window closes on the following day: the one
// opened on 4 January at 22:00 runs to 06:00 on the 5th.
const Keys kOvernight{"22:00:00", "06:00:00"};
// An FX week: Sunday 17:00 to Friday 17:00 in New York.
const Keys kFXWeek{"17:00:00", "17:00:00", "Sunday", "Friday", "", "America/New_York"};
// The same week, but with periods cut daily at 17:00 New York time. On Wednesday 6 January at
// 12:00 UTC the window is still the one opened on Sunday, while the period began on Tuesday at
// 22:00 UTC.
const Keys kFXWeekDailyReset{"17:00:00", "17:00:00",         "Sun",     "Fri",
                             "",         "America/New_York", "17:00:00"};
// Closed for only five minutes a day, so a window normally lasts 23:55. Both ends follow local
// time, which makes the window over a clock change an hour shorter or longer.
const Keys kNYDaily{"17:00:00", "16:55:00", "", "", "", "America/New_York"};
// Saturday at 10:00 lies within the hours but not on a listed day, so it is outside, and its
// period is still the one Friday's open began.
const Keys kWorkdays{"08:00:00", "16:00:00", "", "", "Mon-Fri"};
// Mixes letter case, single days and a range to exercise the parsing; together they list Monday to
// Friday. A day stands for the one on which a window opens, so Friday's may close on Saturday at
// 02:00.
const Keys kWorkNights{"22:00:00", "02:00:00", "", "", "mon,Tue,wed-fri"};
const Keys kResetOnly{"", "", "", "", "", "America/New_York", "17:00:00"};
// On 14 March 2027 New York's clocks jump from 02:00 to 03:00, so 02:30 doesn't exist. The window
// then opens at the jump, 07:00 UTC, and closes at 04:00 daylight time, 08:00 UTC.
const Keys kSkippedHour{"02:30:00", "04:00:00", "", "", "", "America/New_York"};

struct Case {
  const char* name;
  Keys keys;
  const char* now;
  bool inside;
  const char* open;  // of the window that holds `now` or opens next
  const char* close;
  // A period lasts until the next one begins, not until the window closes. At 17:00 on 4 January
  // the daily session is already outside and its next window opens on the 5th, yet the period is
  // still the one begun on the 4th at 09:00.
  const char* period;  // when now's period began
};

// 2027-01-01 is a Friday. In 2027 New York moves to daylight time on
// Sunday 14 March and back on Sunday 7 November, both at 02:00 local.
TEST(Schedule, AnswersForAnInstant) {
  // All instants are in UTC, so 17:00 in New York appears as 22:00 in winter and 21:00 in daylight
  // time. Rows at the exact open and close pin down that a window includes its open and excludes
  // its close.
  const Case cases[] = {
      {"daily, inside", kDaily, "20270104-12:00:00", true, "20270104-09:00:00", "20270104-17:00:00",
       "20270104-09:00:00"},
      {"daily, the open itself is inside", kDaily, "20270104-09:00:00", true, "20270104-09:00:00",
       "20270104-17:00:00", "20270104-09:00:00"},
      {"daily, the close itself is outside", kDaily, "20270104-17:00:00", false,
       "20270105-09:00:00", "20270105-17:00:00", "20270104-09:00:00"},
      {"daily, before the open: yesterday's period", kDaily, "20270104-08:59:59", false,
       "20270104-09:00:00", "20270104-17:00:00", "20270103-09:00:00"},
      {"across midnight, after it", kOvernight, "20270105-02:00:00", true, "20270104-22:00:00",
       "20270105-06:00:00", "20270104-22:00:00"},
      {"across midnight, before it", kOvernight, "20270104-23:00:00", true, "20270104-22:00:00",
       "20270105-06:00:00", "20270104-22:00:00"},
      {"across midnight, between windows", kOvernight, "20270105-07:00:00", false,
       "20270105-22:00:00", "20270106-06:00:00", "20270104-22:00:00"},
      {"weekly, Saturday is between weeks", kFXWeek, "20270102-12:00:00", false,
       "20270103-22:00:00", "20270108-22:00:00", "20261227-22:00:00"},
      {"weekly, Sunday before the open", kFXWeek, "20270103-21:59:59", false, "20270103-22:00:00",
       "20270108-22:00:00", "20261227-22:00:00"},
      {"weekly, Sunday's open", kFXWeek, "20270103-22:00:00", true, "20270103-22:00:00",
       "20270108-22:00:00", "20270103-22:00:00"},
      {"weekly, midweek", kFXWeek, "20270106-12:00:00", true, "20270103-22:00:00",
       "20270108-22:00:00", "20270103-22:00:00"},
      {"weekly, Friday just before the close", kFXWeek, "20270108-21:59:59", true,
       "20270103-22:00:00", "20270108-22:00:00", "20270103-22:00:00"},
      {"weekly, Friday's close", kFXWeek, "20270108-22:00:00", false, "20270110-22:00:00",
       "20270115-22:00:00", "20270103-22:00:00"},
      {"weekly with a daily reset: the period is the day's", kFXWeekDailyReset, "20270106-12:00:00",
       true, "20270103-22:00:00", "20270108-22:00:00", "20270105-22:00:00"},
      {"weekly with a daily reset, Monday morning", kFXWeekDailyReset, "20270104-08:00:00", true,
       "20270103-22:00:00", "20270108-22:00:00", "20270103-22:00:00"},
      {"New York, the Saturday before daylight time", kNYDaily, "20270313-12:00:00", true,
       "20270312-22:00:00", "20270313-21:55:00", "20270312-22:00:00"},
      {"New York, the change's Sunday, morning", kNYDaily, "20270314-12:00:00", true,
       "20270313-22:00:00", "20270314-20:55:00", "20270313-22:00:00"},
      {"New York, the change's Sunday, 17:00 is an hour earlier in UTC", kNYDaily,
       "20270314-21:00:00", true, "20270314-21:00:00", "20270315-20:55:00", "20270314-21:00:00"},
      {"New York, the change's Sunday, between", kNYDaily, "20270314-20:56:00", false,
       "20270314-21:00:00", "20270315-20:55:00", "20270313-22:00:00"},
      {"New York, back to standard time: a window of 24:55", kNYDaily, "20271107-12:00:00", true,
       "20271106-21:00:00", "20271107-21:55:00", "20271106-21:00:00"},
      {"New York, back to standard time, the next open", kNYDaily, "20271107-21:58:00", false,
       "20271107-22:00:00", "20271108-21:55:00", "20271106-21:00:00"},
      {"a start the clocks skip opens at the change", kSkippedHour, "20270314-07:30:00", true,
       "20270314-07:00:00", "20270314-08:00:00", "20270314-07:00:00"},
      {"weekdays, Saturday waits for Monday", kWorkdays, "20270102-10:00:00", false,
       "20270104-08:00:00", "20270104-16:00:00", "20270101-08:00:00"},
      {"weekdays, Monday", kWorkdays, "20270104-10:00:00", true, "20270104-08:00:00",
       "20270104-16:00:00", "20270104-08:00:00"},
      {"weekdays across midnight: Friday's window runs into Saturday", kWorkNights,
       "20270102-01:00:00", true, "20270101-22:00:00", "20270102-02:00:00", "20270101-22:00:00"},
      {"weekdays across midnight: none opens on Saturday", kWorkNights, "20270103-01:00:00", false,
       "20270104-22:00:00", "20270105-02:00:00", "20270101-22:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Schedule s = scheduleOf(c.keys);
    const Time now = at(c.now);
    EXPECT_EQ(s.inside(now), c.inside);
    const ScheduleWindow w = s.window(now);
    // Compared as text so that a failure prints readable times.
    EXPECT_EQ(formatInstant(w.open), formatInstant(at(c.open)));
    EXPECT_EQ(formatInstant(w.close), formatInstant(at(c.close)));
    EXPECT_EQ(formatInstant(s.periodStart(now)), formatInstant(at(c.period)));
    // The next period begins after now, and it is the period of that instant.
    const Time next = s.nextPeriodStart(now);
    // Strictly later, even when now is itself a period's start: from 09:00 on 4 January the daily
    // schedule must give 09:00 on the 5th.
    EXPECT_GT(next, now);
    EXPECT_EQ(s.periodStart(next), next);
    // The second before the next start still belongs to now's period, so no boundary was skipped
    // in between.
    EXPECT_EQ(s.periodStart(next - std::chrono::seconds(1)), s.periodStart(now));
  }
}

// Without a start and end there is no window to be outside of, but the reset time still divides
// time into periods. The instants include a Saturday and one half an hour after a reset.
TEST(Schedule, ResetTimeAloneNeverClosesTheSession) {
  const Schedule s = scheduleOf(kResetOnly);
  EXPECT_FALSE(s.hasWindows());
  for (const char* now : {"20270106-12:00:00", "20270109-12:00:00", "20270314-21:30:00"}) {
    EXPECT_TRUE(s.inside(at(now))) << now;
  }
  // 12:00 UTC is 07:00 in New York, before that day's reset, so the period began at 17:00 local
  // time the day before.
  EXPECT_EQ(formatInstant(s.periodStart(at("20270106-12:00:00"))), "2027-01-05T22:00:00Z");
  EXPECT_EQ(formatInstant(s.nextPeriodStart(at("20270106-12:00:00"))), "2027-01-06T22:00:00Z");
  // Daylight time: 17:00 is 21:00 UTC.
  EXPECT_EQ(formatInstant(s.nextPeriodStart(at("20270314-12:00:00"))), "2027-03-14T21:00:00Z");
}

TEST(Schedule, SettingsWithoutScheduleKeysHaveNone) {
  auto s = Schedule::fromSettings(SessionSettings{.ID = "S"});
  ASSERT_TRUE(s) << s.error().message();
  // Having no schedule is a success with an empty inner value, distinct from the error that broken
  // keys give.
  EXPECT_FALSE(*s);
}

// The messages are compared whole, so rewording one in the schedule code means changing its row
// here.
TEST(Schedule, BrokenKeysAreNamed) {
  struct Bad {
    Keys keys;
    const char* error;
  };
  const Bad cases[] = {
      {{"9:00:00", "17:00:00"}, "start_time of session \"S\" must be HH:MM:SS, not \"9:00:00\""},
      {{"09:00:00", "24:00:00"}, "end_time of session \"S\" must be HH:MM:SS, not \"24:00:00\""},
      {{"09:00:00", "17:60:00"}, "end_time of session \"S\" must be HH:MM:SS, not \"17:60:00\""},
      {{"09:00:00", ""}, "session \"S\" needs both start_time and end_time"},
      {{"", "17:00:00"}, "session \"S\" needs both start_time and end_time"},
      {{"09:00:00", "17:00:00", "Sunday"}, "session \"S\" needs both start_day and end_day"},
      {{"", "", "Sunday", "Friday"}, "session \"S\": start_day needs start_time and end_time"},
      {{"09:00:00", "17:00:00", "Sunday", "Funday"},
       "end_day of session \"S\" must be a day of the week, not \"Funday\""},
      {{"09:00:00", "17:00:00", "Sun", "Fri", "Mon-Fri"},
       "session \"S\": weekdays is for a daily window, not with start_day"},
      {{"09:00:00", "17:00:00", "", "", "Mon-"},
       "weekdays of session \"S\" must be days such as Mon-Fri or Mon,Wed,Fri, not \"Mon-\""},
      {{"09:00:00", "17:00:00", "", "", "Mon,,Fri"},
       "weekdays of session \"S\" must be days such as Mon-Fri or Mon,Wed,Fri, not \"Mon,,Fri\""},
      {{"", "", "", "", "Mon-Fri"}, "session \"S\": weekdays needs start_time and end_time"},
      {{"09:00:00", "17:00:00", "", "", "", "Mars/Olympus_Mons"},
       "time_zone of session \"S\" must be an IANA time zone name (America/New_York), not "
       "\"Mars/Olympus_Mons\""},
      {{"", "", "", "", "", "Europe/London"},
       "session \"S\": time_zone needs start_time and end_time or reset_time"},
      {{"", "", "", "", "", "", "5pm"},
       "reset_time of session \"S\" must be HH:MM:SS, not \"5pm\""},
  };
  for (const Bad& c : cases) {
    // Calls fromSettings directly, since scheduleOf expects success.
    auto s = Schedule::fromSettings(settings(c.keys));
    // ASSERT ends the test here if the keys are accepted, because the next line reads an error
    // that would not exist.
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
}

}  // namespace
}  // namespace fix::testing
