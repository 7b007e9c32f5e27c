// The gateway against a real FIX engine: lp_simulator (QuickFIX as acceptor)
// runs as a child process on a loopback port with a store and logs of its
// own. Each test ends by reading the engine's logs (EngineFixture): it must
// have rejected nothing the gateway sent, and its expected inbound number
// must match what the gateway sent (no number lost or reused).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/test_clock.h"

namespace fix::testing {
namespace {

const std::string& kName = kEngineName;
constexpr auto kStep = kEngineStep;

class QuickFixInteropTest : public EngineFixture {
 protected:
  // The MsgSeqNum our log gives for the request with this MDReqID, or -1.
  int64_t requestSeqNum(const std::string& mdReqID) {
    const std::regex sent("Sent MarketDataRequest to .*: MDReqID=" + mdReqID +
                          ", Symbol=EURUSD, SeqNum=([0-9]+)");
    std::smatch m;
    for (const std::string& line : log.lines()) {
      if (std::regex_search(line, m, sent)) return std::stoll(m[1].str());
    }
    return -1;
  }
  // The Logons the engine received from us, in its message log.
  std::vector<std::string> logonsFromUs() {
    std::vector<std::string> out;
    for (const std::string& line : engineMessages(simDir.path(), "A")) {
      if (extractTag(line, "49") == "RUZU2") out.push_back(line);
    }
    return out;
  }
};

TEST_F(QuickFixInteropTest, LogonAndSnapshot) {
  startEngine({"--rate", "0"});
  makeInteropGateway();
  logIn();
  EXPECT_TRUE(sim->waitForLine("[LP] Logon RUZU2 accepted (HeartBtInt=30, Username=RUZU2)", kStep));
  EXPECT_EQ(status(), "LOGGED_IN");

  const std::string mdReqID = subscribeEURUSD();
  EXPECT_TRUE(sim->waitForLine("[LP] MarketDataRequest from RUZU2: MDReqID=" + mdReqID +
                                   ", Symbol=EURUSD, SubscriptionRequestType=1",
                               kStep));
  expectSnapshot(mdReqID);
  EXPECT_NE(gw->CachedQuote("EURUSD"), nullptr);
}

TEST_F(QuickFixInteropTest, IncrementalStreamReachesMarketData) {
  startEngine({"--rate", "20"});
  makeInteropGateway();
  logIn();
  expectSnapshot(subscribeEURUSD());

  // Each refresh carries a bid and an offer entry: two records. At 20 a
  // second, five refreshes take a quarter of a second; allow far more.
  int records = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStep;
  while (records < 10) {
    auto md = gw->GetMarketData().takeUntil(deadline);
    ASSERT_TRUE(md.has_value()) << "only " << records << " incremental records";
    EXPECT_EQ(md->Symbol, "EURUSD");
    EXPECT_EQ(md->MDReqID, "");
    EXPECT_EQ(md->SessionID, "RUZU2");
    EXPECT_GT(md->Bid, 0);
    EXPECT_GT(md->Ask, 0);
    ++records;
  }
  EXPECT_GE(log.count("|35=X|"), 5u);
  auto cached = gw->CachedQuote("EURUSD");
  ASSERT_NE(cached, nullptr);
  EXPECT_GT(cached->Bid, 0);
}

TEST_F(QuickFixInteropTest, UnknownSymbolIsRejected) {
  startEngine({"--rate", "0"});
  makeInteropGateway();
  logIn();
  auto id = gw->SubscribeMarketData("RUZU2", "XAUXAG");
  ASSERT_TRUE(id.has_value());

  auto rej = gw->GetMarketDataRejects().takeUntil(std::chrono::steady_clock::now() + kStep);
  ASSERT_TRUE(rej.has_value());
  EXPECT_EQ(rej->MDReqID, *id);
  EXPECT_EQ(rej->Reason, "0");
  EXPECT_EQ(rej->Text, "unknown symbol: XAUXAG");
  EXPECT_EQ(rej->SessionID, "RUZU2");
  EXPECT_EQ(gw->subscriptions().byMDReqID().count(*id), 0u);
  EXPECT_FALSE(gw->GetMarketData().tryTake().has_value());
  // The session goes on: a known symbol still gets its snapshot.
  expectSnapshot(subscribeEURUSD());
}

// Engine heartbeats every second; ours every 300 ms keep it from ever
// needing a TestRequest.
TEST_F(QuickFixInteropTest, HeartbeatsBothWays) {
  startEngine({"--rate", "0", "--heartbeat-interval", "1"});
  makeInteropGateway(interopTimings(std::chrono::milliseconds(300)));
  logIn();
  const std::string received = "[FIX] Received Heartbeat from " + kName;
  const std::string sent = "[FIX] Sent Heartbeat to " + kName;
  EXPECT_TRUE(log.waitForCount(received, 2, kStep));
  EXPECT_TRUE(log.waitForCount(sent, 4, kStep));
  EXPECT_EQ(status(), "LOGGED_IN");
  EXPECT_EQ(sim->countLines("[LP] TestRequest to"), 0u) << sim->output();
  // TearDown checks the engine took every one of our heartbeats in order.
}

// Our heartbeats are 10 s apart, so the engine (HeartBtInt 1) asks with a
// TestRequest after a quiet second and would log us out after 2.4 s
// without an answer.
TEST_F(QuickFixInteropTest, TestRequestIsAnswered) {
  startEngine({"--rate", "0", "--heartbeat-interval", "1"});
  makeInteropGateway(interopTimings(std::chrono::seconds(10)));
  logIn();
  const std::string asked = "[FIX] Received TestRequest from " + kName + ": TestReqID=";
  ASSERT_TRUE(log.waitForCount(asked, 2, std::chrono::seconds(8)));
  EXPECT_TRUE(waitForEngineLines("[LP] Heartbeat from RUZU2: TestReqID=", 2)) << sim->output();
  // The engine's TestReqID came back in our Heartbeat's 112.
  std::smatch m;
  const std::string out = sim->output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("TestRequest to RUZU2: TestReqID=(\\S+)")));
  EXPECT_TRUE(log.contains(asked + m[1].str()));
  EXPECT_NE(out.find("[LP] Heartbeat from RUZU2: TestReqID=" + m[1].str()), std::string::npos);
  EXPECT_EQ(status(), "LOGGED_IN");
  EXPECT_FALSE(log.contains("[FIX] Received Logout"));
}

TEST_F(QuickFixInteropTest, OurLogoutIsAccepted) {
  startEngine({"--rate", "20"});
  makeInteropGateway();
  logIn();
  expectSnapshot(subscribeEURUSD());
  logOut();
  EXPECT_TRUE(log.contains("[FIX] Sent Logout to " + kName));
  EXPECT_TRUE(sim->waitForLine("[LP] Logout received from RUZU2: ", kStep));
  EXPECT_TRUE(
      sim->waitForLine("[LP] Logout RUZU2: session ended, 1 subscription(s) stopped", kStep));
  EXPECT_NE(engineLog(simDir.path(), "event").find("Received logout request"), std::string::npos);
  EXPECT_EQ(engineNextTarget(), outSeqNum() + 1);
}

TEST_F(QuickFixInteropTest, EngineLogoutOnStop) {
  startEngine({"--rate", "20"});
  makeInteropGateway();
  logIn();
  expectSnapshot(subscribeEURUSD());
  stopEngine();
  EXPECT_TRUE(log.waitFor("[FIX] Received Logout from " + kName + ": ", kStep));
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
  // Our answer reached the engine before it stopped, numbered in turn.
  EXPECT_NE(engineLog(simDir.path(), "event").find("Received logout response"), std::string::npos);
  EXPECT_EQ(engineNextTarget(), outSeqNum() + 1);
}

// The engine sends a MsgType FIX does not define and one it defines that
// the gateway does not handle: our Reject and BusinessMessageReject reach
// it as well-formed messages, numbered in turn, and it complains of
// neither (TearDown reads its logs); the session goes on.
TEST_F(QuickFixInteropTest, OurRejectsAreAccepted) {
  startEngine({"--rate", "0", "--after-logon", "ZZ,R"});
  makeInteropGateway();
  logIn();
  ASSERT_TRUE(sim->waitForLine(
      "[LP] Reject from RUZU2: RefSeqNum=2, RefMsgType=ZZ, RefTagID=35, SessionRejectReason=11, "
      "Text=Invalid MsgType",
      kStep))
      << sim->output();
  ASSERT_TRUE(sim->waitForLine(
      "[LP] BusinessMessageReject from RUZU2: RefSeqNum=3, RefMsgType=R, BusinessRejectReason=3, "
      "Text=Unsupported Message Type",
      kStep))
      << sim->output();
  // Our lines leave with the read's batch, which may end after the engine
  // has logged our answers.
  EXPECT_TRUE(log.waitFor("[FIX] Invalid message from " + kName + ": invalid MsgType ZZ", kStep));
  EXPECT_TRUE(log.waitFor("[FIX] Sent BusinessMessageReject to " + kName, kStep));
  EXPECT_TRUE(waitUntil([&] { return inSeqNum() == 3; })) << inSeqNum();
  expectSnapshot(subscribeEURUSD());
  EXPECT_EQ(status(), "LOGGED_IN");
}

// After a restart with a sequence file ahead of the engine, the engine asks
// for everything from 1; nothing we hold is worth resending (the Logon is a
// session message), so one gap fill brings it to our next number.
TEST_F(QuickFixInteropTest, OurNumbersAheadAreGapFilled) {
  writeFile(dir.file("RUZU2.seqnums"), "20:0");
  startEngine({"--rate", "0"});
  makeInteropGateway();
  logIn();
  ASSERT_TRUE(log.waitFor(
      "[FIX] Received ResendRequest from " + kName + ": BeginSeqNo=1, EndSeqNo=0", kStep));
  ASSERT_TRUE(log.waitFor(
      "[FIX] Sent SequenceReset to " + kName + ": SeqNum=1, NewSeqNo=22, GapFill=true", kStep));
  const std::string mdReqID = subscribeEURUSD();
  EXPECT_EQ(requestSeqNum(mdReqID), 22);
  expectSnapshot(mdReqID);
  EXPECT_NE(engineLog(simDir.path(), "event").find("Received SequenceReset FROM: 1 TO: 22"),
            std::string::npos);
}

// The engine loses its record of our numbers while our store still holds the
// MarketDataRequest: it is resent as a possible duplicate between gap fills,
// and the engine answers it again.
TEST_F(QuickFixInteropTest, StoredRequestIsResentToAnEngineThatLostOurNumbers) {
  startEngine({"--rate", "0"});
  makeInteropGateway();
  logIn();
  const std::string first = subscribeEURUSD();
  expectSnapshot(first);
  const int64_t requestSeq = requestSeqNum(first);
  ASSERT_EQ(requestSeq, 2);  // after the Logon
  logOut();
  stopEngine();

  // Same engine store, but expecting our number 1 again.
  const std::string seqFile = simDir.file("FIX.4.4-RUZU-RUZU2.seqnums");
  long sender = 0, target = 0;
  ASSERT_EQ(std::sscanf(readFile(seqFile).value_or("").c_str(), "%ld : %ld", &sender, &target), 2);
  char rewound[64];
  std::snprintf(rewound, sizeof rewound, "%010ld : %010d", sender, 1);
  writeFile(seqFile, rewound);
  startEngine({"--rate", "0"}, simPort);

  logIn();
  ASSERT_TRUE(
      log.waitFor("[FIX] Resent message " + std::to_string(requestSeq) + " to " + kName, kStep));
  // The engine answers the resent request with a snapshot for its old MDReqID.
  expectSnapshot(first);
  const std::string second = subscribeEURUSD();
  expectSnapshot(second);
  const std::string events = engineLog(simDir.path(), "event");
  EXPECT_NE(events.find("Received SequenceReset FROM: 1 TO: 2"), std::string::npos) << events;
  // The copy kept its number and carried PossDupFlag and, as
  // OrigSendingTime, the SendingTime of the original.
  std::string original, copy;
  for (const std::string& line : engineMessages(simDir.path(), "V")) {
    if (extractTag(line, "34") != std::to_string(requestSeq)) continue;
    (containsTag(line, "43", "Y") ? copy : original) = line;
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(extractTag(copy, "122"), extractTag(original, "52"));
  EXPECT_EQ(extractTag(copy, "262"), first);
}

// After a restart with a store behind the engine (both files rewound by
// hand), the engine refuses the Logon with a Logout whose text we report.
TEST_F(QuickFixInteropTest, OurNumbersBehindAreLoggedOut) {
  startEngine({"--rate", "0"});
  makeInteropGateway();
  logIn();
  expectSnapshot(subscribeEURUSD());
  logOut();

  writeFile(dir.file("RUZU2.seqnums"), "0:0");
  std::filesystem::remove(dir.file("RUZU2.msgs"));
  makeInteropGateway();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  const std::string failed = "[FIX] Logon failed for " + kName + ": received Logout: ";
  ASSERT_TRUE(log.waitFor(failed, kStep));
  EXPECT_TRUE(waitStatus("DISCONNECTED"));

  // The text is the engine's own, as it sent it in its last Logout.
  std::string text;
  for (const std::string& line : engineMessages(simDir.path(), "5")) {
    if (extractTag(line, "49") == "RUZU") text = extractTag(line, "58");
  }
  EXPECT_EQ(text.rfind("MsgSeqNum too low, expecting ", 0), 0u) << text;
  EXPECT_TRUE(log.contains(failed + text)) << text;
  EXPECT_EQ(log.count("[FIX] Logged in to"), 1u);
}

// A reset logon after an earlier session left numbers above 1 on both
// sides: our Logon numbered 1 carries ResetSeqNumFlag, so the engine resets
// its numbers too instead of refusing it as "MsgSeqNum too low".
TEST_F(QuickFixInteropTest, ResetLogonAfterAnEarlierSession) {
  startEngine({"--rate", "0"});
  makeInteropGateway();
  logIn();
  expectSnapshot(subscribeEURUSD());
  logOut();
  ASSERT_GT(outSeqNum(), 1);
  ASSERT_GT(inSeqNum(), 1);
  log.clear();  // the answer to that Logout is not what is looked for below

  makeGateway(
      [&](GatewayConfig& c) {
        c.Sessions[0].Port = simPort;
        c.Sessions[0].ResetSeqNumFlag = true;
      },
      interopTimings());
  logIn();
  EXPECT_TRUE(log.contains("[FIX] Counterparty also reset sequence numbers"));
  EXPECT_EQ(inSeqNum(), 1);
  const std::string mdReqID = subscribeEURUSD();
  EXPECT_EQ(requestSeqNum(mdReqID), 2);
  expectSnapshot(mdReqID);

  const std::vector<std::string> ourLogons = logonsFromUs();
  ASSERT_EQ(ourLogons.size(), 2u);
  EXPECT_EQ(extractTag(ourLogons[1], "34"), "1");
  EXPECT_EQ(extractTag(ourLogons[1], "141"), "Y");
  const std::string events = engineLog(simDir.path(), "event");
  EXPECT_EQ(events.find("MsgSeqNum too low"), std::string::npos) << events;
  EXPECT_FALSE(log.contains("[FIX] Received Logout"));
}

// A session whose window closes three seconds after it opens, on a clock
// that runs from the window's open: it logs on, the engine gets our Logout
// at the end, and with the clock moved to the next day's open it logs on
// again, numbered 1 with ResetSeqNumFlag, which the engine takes as a reset.
TEST_F(QuickFixInteropTest, ScheduledWindowLogsOnOutAndOnAgainTheNextDayReset) {
  startEngine({"--rate", "0"});
  auto clock = std::make_shared<TestClock>(*parseUTCTimestamp("20270104-09:00:00"),
                                           /*running=*/true);
  Timings timings = interopTimings();
  timings.wallClock = clock;
  makeGateway(
      [&](GatewayConfig& c) {
        c.Sessions[0].Port = simPort;
        c.Sessions[0].StartTime = "09:00:00";
        c.Sessions[0].EndTime = "09:00:03";
      },
      timings);
  logIn();
  expectSnapshot(subscribeEURUSD());
  ASSERT_GT(outSeqNum(), 1);

  // The window's end, in real time.
  ASSERT_TRUE(waitForEngineLines("[LP] Logout received from RUZU2", 1)) << sim->output();
  ASSERT_TRUE(log.waitFor("[FIX] Session window of " + kName + " closed: logging out"));
  ASSERT_TRUE(log.waitFor("[FIX] " + kName +
                          " waits for its session window: opens 2027-01-05T09:00:00Z, closes "
                          "2027-01-05T09:00:03Z"));
  EXPECT_TRUE(log.contains("[FIX] Received Logout from " + kName));
  EXPECT_EQ(status(), "DISCONNECTED");

  clock->set(*parseUTCTimestamp("20270105-09:00:00"));
  ASSERT_TRUE(log.waitForCount(kEngineLoggedIn, 2, kStep));
  ASSERT_TRUE(waitForEngineLines("[LP] Logon RUZU2 accepted", 2));
  EXPECT_EQ(outSeqNum(), 1);
  EXPECT_EQ(inSeqNum(), 1);
  const std::vector<std::string> ourLogons = logonsFromUs();
  ASSERT_EQ(ourLogons.size(), 2u);
  EXPECT_EQ(extractTag(ourLogons[1], "34"), "1");
  EXPECT_EQ(extractTag(ourLogons[1], "141"), "Y");
  EXPECT_TRUE(std::filesystem::exists(storePath("RUZU2.msgs.20270104T090000Z")));
  // Out before the window closes again; TearDown checks the engine's count.
  logOut();
  EXPECT_EQ(engineNextTarget(), outSeqNum() + 1);
}

// The engine stops (logging us out) and comes back on the same port: the
// session reconnects on its own, its numbers going on from the engine's
// store, and the EURUSD subscription is sent again and streams again.
TEST_F(QuickFixInteropTest, ReconnectAfterEngineRestartResumesTheSubscription) {
  startEngine({"--rate", "20"});
  Timings timings = interopTimings();
  timings.reconnectSecond = std::chrono::milliseconds(200);
  makeGateway(
      [&](GatewayConfig& c) {
        c.Sessions[0].Port = simPort;
        c.Sessions[0].ReconnectInterval = std::chrono::seconds(1);
      },
      timings);
  logIn();
  const std::string first = subscribeEURUSD();
  expectSnapshot(first);

  stopEngine();
  ASSERT_TRUE(log.waitFor("[FIX] Received Logout from " + kName + ": ", kStep));
  // At least one attempt found the engine gone.
  ASSERT_TRUE(log.waitFor("[FIX] Reconnecting to " + kName + " in 2s (attempt 2)",
                          std::chrono::seconds(15)));
  // Waiting, or already in the next attempt: not logged in.
  EXPECT_NE(status(), fix::kLoggedIn);
  startEngine({"--rate", "20"}, simPort);

  ASSERT_TRUE(log.waitFor("[FIX] Resubscribed 1 symbol(s) on " + kName, std::chrono::seconds(15)));
  EXPECT_TRUE(log.contains("[FIX] Reconnected to " + kName));
  EXPECT_EQ(status(), "LOGGED_IN");
  const std::string second = gw->subscriptions().bySymbol().at("EURUSD");
  EXPECT_NE(second, first);
  EXPECT_TRUE(sim->waitForLine("[LP] MarketDataRequest from RUZU2: MDReqID=" + second +
                                   ", Symbol=EURUSD, SubscriptionRequestType=1",
                               kStep));
  expectSnapshot(second);
  // Refreshes flow again: each carries a bid and an offer record.
  for (int records = 0; records < 6; ++records) {
    auto md = nextQuote();
    ASSERT_TRUE(md.has_value()) << "only " << records << " records after the snapshot";
    EXPECT_EQ(md->Symbol, "EURUSD");
  }
  // TearDown checks that the engine expects our next number.
}

}  // namespace
}  // namespace fix::testing
