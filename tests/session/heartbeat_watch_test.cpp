// The heartbeat schedule and the silence watch as a pure state machine:
// scripts of events at given seconds after the logon, each with what the
// watch must answer. HeartBtInt 30 s and silence at 120 % unless a case
// says otherwise, so a quiet peer is asked at 36 s and given up at 66 s.
#include "fix/session/heartbeat_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fix {
namespace {

using Clock = HeartbeatWatch::Clock;
using Silence = HeartbeatWatch::Silence;
using std::chrono::seconds;

constexpr auto kIdle = seconds(60);

struct Step {
  int at;  // seconds after the logon
  enum Kind {
    kTurn,        // top of the reader's turn: expect heartbeatDue == due; sent if due
    kDeadline,    // expect the read's deadline, in seconds after the logon
    kTimeout,     // a read timed out: expect `silence`
    kHeard,       // a complete message came
    kLoggingOut,  // our Logout went out
  } kind;
  bool due = false;
  int deadline = 0;
  Silence silence = Silence::kNothing;
};

struct Case {
  std::string name;
  int period = 30;
  int silencePercent = 120;
  std::vector<Step> steps;
};

class HeartbeatWatchTest : public testing::TestWithParam<Case> {};

TEST_P(HeartbeatWatchTest, AnswersAsScripted) {
  const Case& c = GetParam();
  const Clock::time_point logon{seconds(1000)};
  HeartbeatWatch watch(seconds(c.period), c.silencePercent, logon);
  Clock::time_point lastHeard = logon;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("at " + std::to_string(s.at) + " s, step kind " + std::to_string(s.kind));
    const Clock::time_point now = logon + seconds(s.at);
    switch (s.kind) {
      case Step::kTurn:
        EXPECT_EQ(watch.heartbeatDue(now), s.due);
        if (watch.heartbeatDue(now)) watch.heartbeatSent();
        break;
      case Step::kDeadline:
        EXPECT_EQ(
            std::chrono::duration_cast<seconds>(watch.readDeadline(now, kIdle, lastHeard) - logon)
                .count(),
            s.deadline);
        break;
      case Step::kTimeout:
        EXPECT_EQ(watch.timedOut(now, lastHeard), s.silence);
        break;
      case Step::kHeard:
        lastHeard = now;
        watch.heard();
        break;
      case Step::kLoggingOut:
        watch.loggingOut();
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, HeartbeatWatchTest,
    testing::Values(
        Case{.name = "QuietPeerIsAskedThenGivenUp",
             .steps = {{.at = 0, .kind = Step::kDeadline, .deadline = 30},
                       {.at = 29, .kind = Step::kTurn, .due = false},
                       {.at = 30, .kind = Step::kTurn, .due = true},
                       {.at = 30, .kind = Step::kDeadline, .deadline = 36},
                       {.at = 35, .kind = Step::kTimeout, .silence = Silence::kNothing},
                       {.at = 36, .kind = Step::kTimeout, .silence = Silence::kAsk},
                       // One period after the TestRequest, or our next Heartbeat.
                       {.at = 36, .kind = Step::kDeadline, .deadline = 60},
                       {.at = 60, .kind = Step::kTurn, .due = true},
                       {.at = 60, .kind = Step::kDeadline, .deadline = 66},
                       {.at = 65, .kind = Step::kTimeout, .silence = Silence::kNothing},
                       {.at = 66, .kind = Step::kTimeout, .silence = Silence::kDead}}},
        Case{.name = "AnAnswerEndsTheTestRequest",
             .steps = {{.at = 30, .kind = Step::kTurn, .due = true},
                       {.at = 36, .kind = Step::kTimeout, .silence = Silence::kAsk},
                       {.at = 40, .kind = Step::kHeard},
                       {.at = 60, .kind = Step::kTurn, .due = true},
                       {.at = 66, .kind = Step::kTimeout, .silence = Silence::kNothing},
                       {.at = 70, .kind = Step::kDeadline, .deadline = 76},
                       {.at = 76, .kind = Step::kTimeout, .silence = Silence::kAsk}}},
        Case{.name = "TrafficKeepsTheWatchQuiet",
             .steps = {{.at = 20, .kind = Step::kHeard},
                       {.at = 40, .kind = Step::kHeard},
                       {.at = 40, .kind = Step::kTimeout, .silence = Silence::kNothing},
                       // Our Heartbeat is owed however much the peer sends.
                       {.at = 40, .kind = Step::kTurn, .due = true},
                       {.at = 40, .kind = Step::kDeadline, .deadline = 60}}},
        Case{.name = "ALateTurnKeepsTheSeries",
             .steps = {{.at = 45, .kind = Step::kTurn, .due = true},
                       {.at = 45, .kind = Step::kTurn, .due = false},
                       {.at = 59, .kind = Step::kTurn, .due = false},
                       {.at = 60, .kind = Step::kTurn, .due = true}}},
        Case{.name = "NothingFallsDueAfterOurLogout",
             .steps = {{.at = 10, .kind = Step::kLoggingOut},
                       {.at = 10, .kind = Step::kDeadline, .deadline = 70},
                       {.at = 31, .kind = Step::kTurn, .due = false},
                       {.at = 100, .kind = Step::kTimeout, .silence = Silence::kNothing}}},
        Case{.name = "ALoggingOutWatchDoesNotGiveUpAnAskedPeer",
             .steps = {{.at = 36, .kind = Step::kTimeout, .silence = Silence::kAsk},
                       {.at = 40, .kind = Step::kLoggingOut},
                       {.at = 90, .kind = Step::kTimeout, .silence = Silence::kNothing}}},
        Case{.name = "ShortIntervalAndWiderSilence",
             .period = 10,
             .silencePercent = 150,
             .steps = {{.at = 0, .kind = Step::kDeadline, .deadline = 10},
                       {.at = 10, .kind = Step::kTurn, .due = true},
                       {.at = 10, .kind = Step::kDeadline, .deadline = 15},
                       {.at = 14, .kind = Step::kTimeout, .silence = Silence::kNothing},
                       {.at = 15, .kind = Step::kTimeout, .silence = Silence::kAsk},
                       {.at = 25, .kind = Step::kTimeout, .silence = Silence::kDead}}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace fix
