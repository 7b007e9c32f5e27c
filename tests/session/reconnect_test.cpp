// Reconnecting a lost session against a scripted counterparty: when it
// happens (a lost logged-in session with a reconnect interval) and when not
// (no interval, the caller's Disconnect, a first logon that failed), the
// doubling wait between failed attempts and its cap, the caller ending a
// pending reconnect, and the subscriptions and numbers after a new logon.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kName = "RUZU Market Data Feed";
const std::string kReconnecting = "[FIX] Reconnecting to " + kName + " in ";
const std::string kCancelled = "[FIX] Reconnect to " + kName + " cancelled";
const std::string kFailedToConnect = "[FIX] Failed to connect to " + kName + ": ";

// fastTimings with one reconnect "second" of `second`, and heartbeats too
// rare to take numbers while a test counts them.
Timings reconnectTimings(std::chrono::milliseconds second) {
  Timings t = fastTimings();
  t.reconnectSecond = second;
  t.heartbeat = std::chrono::seconds(30);
  return t;
}

std::string attemptLine(int64_t seconds, int attempt) {
  return fmt::format("{}{}s (attempt {})", kReconnecting, seconds, attempt);
}

class ReconnectTest : public GatewayFixture {
 protected:
  void makeReconnecting(std::chrono::seconds interval, std::chrono::milliseconds second) {
    makeGateway([&](GatewayConfig& c) { c.Sessions[0].ReconnectInterval = interval; },
                reconnectTimings(second));
  }

  // The "Reconnecting to" lines so far, without their prefix.
  std::vector<std::string> attempts() const {
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) {
      if (line.starts_with(kReconnecting)) out.push_back(line.substr(kReconnecting.size()));
    }
    return out;
  }

  // Ends the gateway's session and tasks, so a case can build the next one.
  void endGateway() {
    ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
    ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
  }
};

// Every way a logged-in session is lost brings a new logon after the
// interval, with the numbers going on and the active subscriptions (not the
// rejected one) sent again under fresh MDReqIDs. The cases run one after the
// other on the same session.
TEST_F(ReconnectTest, LostSessionLogsInAgainAndResubscribes) {
  makeReconnecting(std::chrono::seconds(1), std::chrono::milliseconds(50));
  logIn();
  std::map<std::string, std::string> ids;  // symbol -> MDReqID the peer last saw
  for (const char* symbol : {"EURUSD", "GBPUSD", "AUDNZD"}) {
    auto id = gw->SubscribeMarketData("RUZU2", symbol);
    ASSERT_TRUE(id.has_value());
    ids[symbol] = *id;
    ASSERT_TRUE(peer.readType("V").has_value());
  }
  peer.sendMsg("Y", "262=" + ids["AUDNZD"] + "|281=0|58=unknown symbol|");
  ASSERT_TRUE(log.waitFor("[FIX] MarketDataReject from " + kName));
  ids.erase("AUDNZD");

  struct Loss {
    const char* what;
    std::function<void(Counterparty&)> cause;
  };
  const Loss losses[] = {
      {"peer closes the connection", [](Counterparty& p) { p.close(); }},
      {"peer resets the connection", [](Counterparty& p) { p.reset(); }},
      {"peer logs out", [](Counterparty& p) { p.sendMsg("5", "58=maintenance|"); }},
  };
  size_t n = 0;
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.what);
    ++n;
    const int64_t outBefore = outSeqNum();
    const auto lostAt = Clock::now();
    loss.cause(peer);
    ASSERT_TRUE(log.waitForCount(attemptLine(1, 1), n));

    auto logon = peer.acceptLogon();
    ASSERT_TRUE(logon.has_value());
    EXPECT_GE(Clock::now() - lostAt, std::chrono::milliseconds(50));  // the interval was waited
    // Our Logout on the way down took one number; the Logon takes the next.
    const int64_t logonSeq = outBefore + 2;
    EXPECT_EQ(extractTag(*logon, "34"), std::to_string(logonSeq));
    ASSERT_TRUE(log.waitForCount("[FIX] Resubscribed 2 symbol(s) on " + kName, n));
    EXPECT_EQ(log.count("[FIX] Reconnected to " + kName + " (attempt 1)"), n);
    EXPECT_EQ(status(), "LOGGED_IN");
    EXPECT_EQ(inSeqNum(), peer.nextSeq - 1);  // the peer's numbers went on too

    std::map<std::string, std::string> fresh;
    for (int64_t seq = logonSeq + 1; seq <= logonSeq + 2; ++seq) {
      auto request = peer.read();
      ASSERT_TRUE(request.has_value());
      EXPECT_EQ(extractTag(*request, "35"), "V");
      EXPECT_EQ(extractTag(*request, "34"), std::to_string(seq));
      const std::string symbol(extractTag(*request, "55"));
      ASSERT_TRUE(ids.contains(symbol)) << symbol;
      EXPECT_NE(extractTag(*request, "262"), ids[symbol]);
      fresh[symbol] = extractTag(*request, "262");
    }
    EXPECT_FALSE(peer.read(std::chrono::milliseconds(200)).has_value());  // not the rejected one
    ASSERT_EQ(fresh.size(), 2u);
    ids = fresh;
    // The replaced requests are gone; the new ones are what a reject or the
    // next reconnect finds.
    EXPECT_EQ(
        gw->subscriptions().byMDReqID(),
        (std::map<std::string, std::string>{{ids["EURUSD"], "EURUSD"}, {ids["GBPUSD"], "GBPUSD"}}));
    EXPECT_EQ(gw->subscriptions().bySymbol().at("EURUSD"), ids["EURUSD"]);
  }
  EXPECT_FALSE(log.contains("[FIX] Sequence error"));
  EXPECT_FALSE(log.contains(kCancelled));
}

// A session the caller ended, one never logged in, and one without an
// interval all stay down.
TEST_F(ReconnectTest, NoReconnectWithoutALossOrWithoutAnInterval) {
  struct Case {
    const char* what;
    std::chrono::seconds interval;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"interval unset, peer closes", std::chrono::seconds(0),
       [&] {
         logIn();
         peer.close();
       }},
      {"caller disconnects", std::chrono::seconds(1),
       [&] {
         logIn();
         ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
       }},
      {"first logon refused", std::chrono::seconds(1),
       [&] {
         ASSERT_TRUE(gw->Connect("RUZU2").has_value());
         ASSERT_TRUE(peer.accept());
         ASSERT_TRUE(peer.readType("A").has_value());
         peer.sendMsg("5", "58=not now|");
         ASSERT_TRUE(log.waitFor("[FIX] Logon failed for " + kName));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    makeReconnecting(c.interval, std::chrono::milliseconds(20));
    c.run();
    ASSERT_TRUE(waitStatus("DISCONNECTED"));
    // Twenty-five intervals pass without a new connection.
    EXPECT_FALSE(peer.accept(std::chrono::milliseconds(500)));
    EXPECT_FALSE(log.contains(kReconnecting));
    EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
    peer.close();
  }
}

// Each failed attempt, whether refused at the TCP level or at the logon,
// doubles the wait; a logon ends the series, and the next loss starts again
// from the interval.
TEST_F(ReconnectTest, FailedAttemptsDoubleTheWait) {
  const auto second = std::chrono::milliseconds(100);
  makeReconnecting(std::chrono::seconds(1), second);
  logIn();
  peer.stopListening();
  const auto lostAt = Clock::now();
  peer.close();

  // Attempts 1 and 2 find nothing listening.
  ASSERT_TRUE(log.waitForCount(kFailedToConnect, 2));
  ASSERT_TRUE(log.waitFor(attemptLine(4, 3)));
  // Attempt 3 is refused at the logon.
  ASSERT_TRUE(peer.listenAgain());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A").has_value());
  peer.sendMsg("5", "58=not yet|");
  ASSERT_TRUE(log.waitFor(attemptLine(8, 4)));
  ASSERT_TRUE(peer.acceptLogon().has_value());
  ASSERT_TRUE(log.waitFor("[FIX] Reconnected to " + kName + " (attempt 4)"));
  EXPECT_GE(Clock::now() - lostAt, (1 + 2 + 4 + 8) * second);
  EXPECT_EQ(attempts(), (std::vector<std::string>{"1s (attempt 1)", "2s (attempt 2)",
                                                  "4s (attempt 3)", "8s (attempt 4)"}));
  EXPECT_EQ(status(), "LOGGED_IN");

  peer.close();
  ASSERT_TRUE(log.waitForCount(attemptLine(1, 1), 2));
  ASSERT_TRUE(peer.acceptLogon().has_value());
  ASSERT_TRUE(log.waitForCount("[FIX] Reconnected to " + kName + " (attempt 1)", 1));
}

// The doubling stops at 60 s; an interval above that is never doubled.
TEST_F(ReconnectTest, WaitStopsDoublingAtSixtySeconds) {
  struct Case {
    std::chrono::seconds interval;
    std::vector<std::string> waits;
  };
  const Case cases[] = {
      {std::chrono::seconds(7),
       {"7s (attempt 1)", "14s (attempt 2)", "28s (attempt 3)", "56s (attempt 4)",
        "60s (attempt 5)", "60s (attempt 6)"}},
      {std::chrono::seconds(90), {"90s (attempt 1)", "90s (attempt 2)", "90s (attempt 3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.count());
    log.clear();
    makeReconnecting(c.interval, std::chrono::milliseconds(4));
    logIn();
    peer.stopListening();
    peer.close();
    ASSERT_TRUE(log.waitFor(kReconnecting + c.waits.back()));
    std::vector<std::string> seen = attempts();
    seen.resize(c.waits.size());
    EXPECT_EQ(seen, c.waits);
    EXPECT_GE(log.count(kFailedToConnect), c.waits.size() - 1);
    endGateway();
    ASSERT_TRUE(peer.listenAgain());
  }
}

// The caller's Disconnect ends a pending reconnect at once: the wait is cut
// short, the task ends, and nothing connects later.
TEST_F(ReconnectTest, DisconnectEndsAPendingReconnect) {
  makeReconnecting(std::chrono::seconds(60), std::chrono::milliseconds(50));  // a 3 s wait
  logIn();
  peer.close();
  ASSERT_TRUE(log.waitFor(attemptLine(60, 1)));
  const auto asked = Clock::now();
  ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(1)));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  EXPECT_TRUE(log.contains(kCancelled));
  EXPECT_EQ(status(), "DISCONNECTED");
  EXPECT_FALSE(peer.accept(std::chrono::milliseconds(300)));
}

// The caller's Connect during the wait connects at once and takes the
// reconnect's place: one connection, and the caller subscribes for itself.
TEST_F(ReconnectTest, ConnectTakesThePlaceOfAPendingReconnect) {
  makeReconnecting(std::chrono::seconds(60), std::chrono::milliseconds(50));  // a 3 s wait
  logIn();
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD").has_value());
  ASSERT_TRUE(peer.readType("V").has_value());
  peer.close();
  ASSERT_TRUE(log.waitFor(attemptLine(60, 1)));
  const auto asked = Clock::now();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.acceptLogon().has_value());
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
  ASSERT_TRUE(log.waitFor(kCancelled));
  ASSERT_TRUE(waitStatus("LOGGED_IN"));
  EXPECT_FALSE(peer.read(std::chrono::milliseconds(300)).has_value());  // no request sent again
  EXPECT_FALSE(log.contains("[FIX] Reconnected to"));
}

}  // namespace
}  // namespace fix::testing
