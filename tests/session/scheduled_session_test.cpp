// Scheduled sessions against the scripted counterparty, with the schedules'
// clock in the test's hands: Connect arms, the session logs on only inside
// its window and out with a Logout at its end, a new period (a new window,
// a reset time, a process down across the boundary) starts both numbers at
// 1 with 141=Y and keeps the old history, and the reset_on_logout and
// reset_on_disconnect rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fix/base/text.h"
#include "fix/codec/tags.h"
#include "fix/records_json.h"
#include "support/gateway_fixture.h"
#include "support/test_clock.h"

namespace fix::testing {
namespace {

const std::string kName = "RUZU Market Data Feed";

// "YYYYMMDD-HH:MM:SS" in UTC. 2027-01-04 is a Monday.
Time at(const char* utc) { return *parseUTCTimestamp(utc); }

std::string field(const std::string& msg, std::string_view tag) {
  return std::string(extractTag(msg, tag));
}

class ScheduledSessionTest : public GatewayFixture {
 protected:
  // RUZU2 with the window 09:00 to 17:00 UTC (or as `adjust` says), its
  // schedule on `clock`.
  void make(const std::function<void(SessionSettings&)>& adjust = {}) {
    Timings t = fastTimings();
    t.wallClock = clock;
    makeGateway(
        [&](GatewayConfig& c) {
          c.Sessions[0].StartTime = "09:00:00";
          c.Sessions[0].EndTime = "17:00:00";
          if (adjust) adjust(c.Sessions[0]);
        },
        t);
  }

  // Accepts the gateway's connection and answers its Logon, numbering the
  // answer from 1 when the Logon reset the numbers. Returns the Logon.
  std::string logOn() {
    auto logon = peer.acceptLogon();
    EXPECT_TRUE(logon.has_value()) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(waitStatus(kLoggedIn)) << ::testing::PrintToString(log.lines());
    return logon.value_or("");
  }
  // A Logon's number and reset flag, "34=1 141=Y" for instance.
  static std::string numbering(const std::string& logon) {
    return "34=" + field(logon, tag::MsgSeqNum) + " 141=" + field(logon, tag::ResetSeqNumFlag);
  }
  // Answers the gateway's Logout and waits until the connection is down.
  void answerLogout() {
    auto logout = peer.readType("5");
    ASSERT_TRUE(logout.has_value()) << ::testing::PrintToString(log.lines());
    peer.sendMsg("5");
    ASSERT_TRUE(peer.waitClosed());
    ASSERT_TRUE(log.waitFor("[FIX] Disconnected from " + kName));
  }
  std::string history() { return readFile(storePath("RUZU2.msgs")).value_or(""); }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(at("20270104-08:00:00"));
};

TEST_F(ScheduledSessionTest, ArmedOutsideItsWindowItWaitsAndLogsOnWhenItOpens) {
  make();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(
      log.waitFor("[FIX] RUZU Market Data Feed waits for its session window: opens "
                  "2027-01-04T09:00:00Z, closes 2027-01-04T17:00:00Z"));
  // No logon outside the window: no connection at all.
  EXPECT_FALSE(peer.accept(300ms));
  EXPECT_EQ(status(), kDisconnected);
  const SessionInfo info = gw->GetDetailedStatus().at("RUZU2");
  EXPECT_EQ(formatRFC3339(info.WindowOpen), "2027-01-04T09:00:00Z");
  EXPECT_EQ(formatRFC3339(info.WindowClose), "2027-01-04T17:00:00Z");
  const nlohmann::json j = info;
  EXPECT_EQ(j["windowOpen"], "2027-01-04T09:00:00Z");
  EXPECT_EQ(j["windowClose"], "2027-01-04T17:00:00Z");
  auto again = gw->Connect("RUZU2");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "session already armed: RUZU2");

  clock->set(at("20270104-09:00:00"));
  logOn();
  EXPECT_TRUE(log.contains("[FIX] Session window of " + kName +
                           " open until 2027-01-04T17:00:00Z: logging on"));
}

TEST_F(ScheduledSessionTest, DisconnectDisarms) {
  make();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(log.waitFor("waits for its session window"));
  ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
  EXPECT_TRUE(log.contains("[FIX] Schedule disarmed for " + kName));
  clock->set(at("20270104-09:00:00"));
  EXPECT_FALSE(peer.accept(300ms));
  // Armed again, inside the window, it logs on at once.
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  logOn();
}

TEST_F(ScheduledSessionTest, LogsOutAtTheEndAndStartsTheNextWindowAfresh) {
  clock->set(at("20270104-16:59:00"));
  // Reconnects are on: the window's end must not start them.
  make([](SessionSettings& s) { s.ReconnectInterval = std::chrono::seconds(1); });
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  EXPECT_EQ(numbering(logOn()), "34=1 141=");
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD").has_value());
  ASSERT_TRUE(peer.readType("V").has_value());

  clock->set(at("20270104-17:00:00"));
  answerLogout();
  EXPECT_EQ(status(), kDisconnected);
  EXPECT_TRUE(log.contains("[FIX] Session window of " + kName + " closed: logging out"));
  ASSERT_TRUE(
      log.waitFor("[FIX] RUZU Market Data Feed waits for its session window: opens "
                  "2027-01-05T09:00:00Z, closes 2027-01-05T17:00:00Z"));
  EXPECT_FALSE(peer.accept(300ms));
  EXPECT_FALSE(log.contains("[FIX] Reconnecting to"));
  EXPECT_EQ(s->counters().reconnectAttempts.load(), 0u);
  const std::string firstDay = history();
  ASSERT_NE(firstDay.find("35=V"), std::string::npos);

  // The next day's window is a new period: numbers from 1, 141=Y, and the
  // first day's history kept under its period's name.
  clock->set(at("20270105-09:00:00"));
  peer.nextSeq = 1;
  EXPECT_EQ(numbering(logOn()), "34=1 141=Y");
  EXPECT_EQ(readFile(storePath("RUZU2.msgs.20270104T090000Z")), firstDay);
  EXPECT_EQ(history().find("35=V"), std::string::npos);
  EXPECT_EQ(history().rfind("1|", 0), 0u) << history();
  EXPECT_EQ(readFile(storePath("RUZU2.period")), "2027-01-05T09:00:00Z\n");
  EXPECT_EQ(outSeqNum(), 1);
  EXPECT_EQ(inSeqNum(), 1);
}

// Inside the window a lost session reconnects; the window's end stops the
// attempts, and none are used up until the next window.
TEST_F(ScheduledSessionTest, ReconnectsOnlyInsideTheWindow) {
  clock->set(at("20270104-16:00:00"));
  Timings t = fastTimings();
  t.wallClock = clock;
  t.reconnectSecond = std::chrono::milliseconds(100);
  makeGateway(
      [&](GatewayConfig& c) {
        c.Sessions[0].StartTime = "09:00:00";
        c.Sessions[0].EndTime = "17:00:00";
        c.Sessions[0].ReconnectInterval = std::chrono::seconds(1);
      },
      t);
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  logOn();
  peer.reset();
  logOn();
  ASSERT_TRUE(log.waitFor("[FIX] Reconnected to " + kName));

  // Lost again with the counterparty gone: attempts fail until the close.
  peer.stopListening();
  peer.reset();
  ASSERT_TRUE(log.waitForCount("[FIX] Reconnecting to " + kName, 3));
  clock->set(at("20270104-17:00:00"));
  ASSERT_TRUE(log.waitFor("[FIX] Reconnect to " + kName + " cancelled"));
  ASSERT_TRUE(log.waitFor("waits for its session window: opens 2027-01-05T09:00:00Z"));
  ASSERT_TRUE(waitStatus(kDisconnected));
  const uint64_t attempts = s->counters().reconnectAttempts.load();
  std::this_thread::sleep_for(700ms);  // several doubled waits' worth
  EXPECT_EQ(s->counters().reconnectAttempts.load(), attempts);
  EXPECT_EQ(status(), kDisconnected);

  // The next window logs on at once, with no reconnect of its own.
  ASSERT_TRUE(peer.listenAgain());
  clock->set(at("20270105-09:00:00"));
  peer.nextSeq = 1;
  EXPECT_EQ(numbering(logOn()), "34=1 141=Y");
}

// A process down across a boundary finds the saved period behind the
// clock's and resets; within the same period the numbers go on.
TEST_F(ScheduledSessionTest, ARestartComparesTheSavedPeriod) {
  struct Case {
    const char* name;
    const char* restartAt;
    const char* numbering;  // of the second process's Logon
  };
  const Case cases[] = {
      {"same window", "20270104-16:00:00", "34=3 141="},
      {"next day's window", "20270105-10:00:00", "34=1 141=Y"},
      {"a week later", "20270111-10:00:00", "34=1 141=Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    peer.nextSeq = 1;
    clock->set(at("20270104-10:00:00"));
    make();
    ASSERT_TRUE(gw->Connect("RUZU2").has_value());
    EXPECT_EQ(numbering(logOn()), "34=1 141=");
    ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
    ASSERT_TRUE(waitStatus(kDisconnected));
    ASSERT_TRUE(gw->waitForTasks(3s));
    gw.reset();
    s.reset();
    peer.close();

    clock->set(at(c.restartAt));
    make();
    ASSERT_TRUE(gw->Connect("RUZU2").has_value());
    if (std::string(c.numbering).ends_with("Y")) peer.nextSeq = 1;
    EXPECT_EQ(numbering(logOn()), c.numbering);
    ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
    ASSERT_TRUE(gw->waitForTasks(3s));
    peer.close();
  }
}

// A weekly session with a daily reset: the reset that falls while logged
// on logs out, resets and logs on again.
TEST_F(ScheduledSessionTest, AResetTimeWhileLoggedOnLogsOutAndOnAgain) {
  clock->set(at("20270105-12:00:00"));
  make([](SessionSettings& s) {
    s.StartTime = "17:00:00";
    s.EndTime = "17:00:00";
    s.StartDay = "Sunday";
    s.EndDay = "Friday";
    s.TimeZone = "America/New_York";
    s.ResetTime = "17:00:00";
  });
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  logOn();
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD").has_value());
  ASSERT_TRUE(peer.readType("V").has_value());
  EXPECT_EQ(outSeqNum(), 2);

  clock->set(at("20270105-22:00:00"));  // 17:00 in New York
  answerLogout();
  EXPECT_TRUE(log.contains("[FIX] New session period for " + kName +
                           ": logging out to reset sequence numbers"));
  peer.nextSeq = 1;
  EXPECT_EQ(numbering(logOn()), "34=1 141=Y");
  EXPECT_TRUE(std::filesystem::exists(storePath("RUZU2.msgs.20270104T220000Z")));
}

// Without a schedule: the next logon after the end resets, or not.
TEST_F(ScheduledSessionTest, ResetOnLogoutAndOnDisconnect) {
  struct Case {
    const char* name;
    bool onLogout, onDisconnect;
    bool peerLogsOut;  // else the connection drops (reset by the peer)
    bool resets;
  };
  const Case cases[] = {
      {"reset_on_logout, the peer's Logout", true, false, true, true},
      // Our Logout on a connection already gone is no Logout exchanged.
      {"reset_on_logout, a dropped connection", true, false, false, false},
      {"reset_on_disconnect, a dropped connection", false, true, false, true},
      {"reset_on_disconnect, the peer's Logout", false, true, true, true},
      {"neither", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    peer.nextSeq = 1;
    makeGateway([&](GatewayConfig& cfg) {
      cfg.Sessions[0].ResetOnLogout = c.onLogout;
      cfg.Sessions[0].ResetOnDisconnect = c.onDisconnect;
    });
    ASSERT_TRUE(gw->Connect("RUZU2").has_value());
    logOn();
    ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD").has_value());
    ASSERT_TRUE(peer.readType("V").has_value());
    if (c.peerLogsOut) {
      peer.sendMsg("5");
      ASSERT_TRUE(peer.readType("5").has_value());
    } else {
      peer.reset();
    }
    ASSERT_TRUE(waitStatus(kDisconnected));
    ASSERT_TRUE(gw->waitForTasks(3s));
    peer.close();
    // The reset is at once: the files hold it before the next logon. Kept,
    // the numbers are the Logon's, the request's and maybe our Logout's.
    const int64_t out = outSeqNum();
    if (c.resets) {
      EXPECT_EQ(out, 0);
      EXPECT_EQ(readFile(storePath("RUZU2.seqnums")), "0:0");
      peer.nextSeq = 1;
    } else {
      EXPECT_GE(out, 2);
    }
    ASSERT_TRUE(gw->Connect("RUZU2").has_value());
    EXPECT_EQ(numbering(logOn()), c.resets ? "34=1 141=Y" : fmt::format("34={} 141=", out + 1));
    ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
    ASSERT_TRUE(gw->waitForTasks(3s));
    peer.close();
  }
}

}  // namespace
}  // namespace fix::testing
