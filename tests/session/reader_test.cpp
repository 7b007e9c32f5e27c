// The running session against a scripted counterparty: framing of the
// inbound stream, dispatch, heartbeats, TestRequests, Logout, read errors and
// the tasks of an old connection.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

class ReaderTest : public GatewayFixture {};

TEST_F(ReaderTest, HeartbeatsOnEveryTickWithTheNextNumber) {
  logIn();
  // Interval 300 ms: three heartbeats, numbered 2, 3, 4 after the Logon's 1.
  for (int want = 2; want <= 4; ++want) {
    auto hb = peer.readType("0", std::chrono::seconds(2));
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(extractTag(*hb, "34"), std::to_string(want));
    EXPECT_EQ(extractTag(*hb, "112"), "");
    EXPECT_TRUE(validateMessage(*hb).has_value());
  }
  EXPECT_TRUE(log.waitFor("[FIX] Sent Heartbeat to RUZU Market Data Feed: SeqNum=4"));
  EXPECT_NE(gw->GetDetailedStatus().at("RUZU2").LastHeartbeat, kZeroTime);
}

TEST_F(ReaderTest, TestRequestAnsweredAtOnce) {
  makeGateway(nullptr, [] {
    auto t = fastTimings();
    t.heartbeat = std::chrono::seconds(30);  // only answers, no ticks
    return t;
  }());
  logIn();
  for (std::string id : {"ABC", ""}) {
    SCOPED_TRACE(id);
    peer.sendMsg("1", id.empty() ? "" : "112=" + id + "|");
    auto hb = peer.readType("0", std::chrono::seconds(1));
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(extractTag(*hb, "112"), id);
    EXPECT_EQ(containsTag(*hb, "112", id), !id.empty());
  }
  EXPECT_TRUE(log.contains("[FIX] Received TestRequest from RUZU Market Data Feed: TestReqID=ABC"));
  EXPECT_TRUE(log.contains("[FIX] Received TestRequest from RUZU Market Data Feed: TestReqID="));
}

TEST_F(ReaderTest, StreamCutAnywhereCoalescedOrWithNoise) {
  logIn();
  // Three heartbeats (2, 3, 4), sent as one byte stream with noise in
  // front, in pieces of every size from 1 to 13 bytes.
  const std::string a = peer.make("0");
  const std::string b = peer.make("0");
  const std::string c = peer.make("0");
  const std::string stream =
      "garbage\x01"
      "10=1\x01" +
      a + "noise" + b + c;
  for (size_t i = 0, step = 1; i < stream.size(); i += step, step = step % 13 + 1) {
    ASSERT_TRUE(peer.send(stream.substr(i, step)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(log.waitForCount("[FIX] Received Heartbeat from RUZU Market Data Feed", 3));
  EXPECT_EQ(inSeqNum(), 4);
  EXPECT_FALSE(log.contains("validation error"));
  EXPECT_FALSE(log.contains("Sequence error"));
}

TEST_F(ReaderTest, DispatchTableLines) {
  logIn();
  struct Case {
    std::string type, fields, line;
  };
  const std::vector<Case> cases = {
      {"3", "45=7|58=bad tag|",
       "[FIX] Received Reject from RUZU Market Data Feed: RefSeqNum=7, Text=bad tag"},
      {"j", "372=D|380=3|58=nope|",
       "[FIX] BusinessReject from RUZU Market Data Feed: RefMsgType=D, Reason=3, Text=nope"},
      {"A", "98=0|108=30|", "[FIX] Received message type A from RUZU Market Data Feed"},
      {"ZZ", "", "[FIX] Invalid message from RUZU Market Data Feed: invalid MsgType ZZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    peer.sendMsg(c.type, c.fields);
    EXPECT_TRUE(log.waitFor(c.line, std::chrono::seconds(1)));
  }
}

// Messages that arrive in one read are handled as a batch, except the ones
// that answer the peer or change the session: every line still shows in
// the order its message came, records keep their order, and a TestRequest
// in the middle is answered.
TEST_F(ReaderTest, ManyMessagesInOneReadKeepTheirOrder) {
  makeGateway(nullptr, [] {
    auto t = fastTimings();
    t.heartbeat = std::chrono::seconds(30);  // only the answer
    return t;
  }());
  logIn();
  std::string burst = peer.make("W", "55=EURUSD|268=2|269=0|270=1.1|271=1|269=1|270=1.2|271=1|");
  burst += peer.make("X", "268=1|279=1|269=0|55=EURUSD|270=1.15|271=2|");
  burst += peer.make("1", "112=MID|");
  burst += peer.make("X", "268=1|279=1|269=1|55=EURUSD|270=1.17|271=3|");
  burst += peer.make("0");
  ASSERT_TRUE(peer.send(burst));

  auto hb = peer.readType("0", std::chrono::seconds(2));
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(extractTag(*hb, "112"), "MID");
  std::vector<std::pair<double, double>> quotes;
  for (int i = 0; i < 3; ++i) {
    auto md = gw->GetMarketData().takeUntil(std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(md.has_value());
    quotes.emplace_back(md->Bid, md->Ask);
  }
  EXPECT_EQ(quotes,
            (std::vector<std::pair<double, double>>{{1.1, 1.2}, {1.15, 1.2}, {1.15, 1.17}}));
  ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from RUZU Market Data Feed"));
  EXPECT_EQ(inSeqNum(), 6);
  // Counted once their records are handed over.
  EXPECT_TRUE(waitSeqFile(std::to_string(outSeqNum()) + ":6"))
      << readFile(dir.file("RUZU2.seqnums")).value_or("");

  const std::vector<std::string> want = {
      "35=W|",
      "[FIX] MarketData from RUZU Market Data Feed: EURUSD",
      "35=X|",
      "35=1|",
      "[FIX] Received TestRequest from RUZU Market Data Feed: TestReqID=MID",
      "[FIX] Sent Heartbeat to RUZU Market Data Feed",
      "35=X|",
      "35=0|",
      "[FIX] Received Heartbeat from RUZU Market Data Feed"};
  const auto lines = log.lines();
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at].find(w) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << w;
    ++at;
  }
}

TEST_F(ReaderTest, BadChecksumIsLoggedAndIgnoredAndTheGoodCopyTakesItsNumber) {
  logIn();
  const std::string good = peer.make("0", "", 2);
  std::string bad = good;
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';  // last checksum digit
  peer.send(bad);
  ASSERT_TRUE(
      log.waitFor("[FIX] Message validation error for RUZU Market Data Feed: checksum "
                  "validation failed: checksum mismatch: declared="));
  EXPECT_FALSE(log.contains("[FIX] Received Heartbeat from"));
  EXPECT_EQ(inSeqNum(), 1);
  peer.send(good);
  ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from RUZU Market Data Feed"));
  EXPECT_EQ(inSeqNum(), 2);
  EXPECT_FALSE(log.contains("Sequence error"));
}

TEST_F(ReaderTest, LogoutFromPeerDisconnects) {
  logIn();
  peer.sendMsg("5", "58=end of day|");
  ASSERT_TRUE(log.waitFor("[FIX] Received Logout from RUZU Market Data Feed: end of day"));
  auto logout = peer.readType("5");
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(extractTag(*logout, "34"), "2");
  EXPECT_TRUE(peer.waitClosed());
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
  EXPECT_EQ(status(), kDisconnected);
  EXPECT_EQ(readFile(dir.file("RUZU2.seqnums")), "2:2");
}

TEST_F(ReaderTest, PeerClosingIsAReadErrorAndADisconnect) {
  logIn();
  peer.close();
  ASSERT_TRUE(log.waitFor("[FIX] Read error for RUZU Market Data Feed: EOF"));
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
  EXPECT_EQ(status(), kDisconnected);
  EXPECT_EQ(log.count("[FIX] Read error"), 1u);
}

TEST_F(ReaderTest, SilenceIsNotAnError) {
  makeGateway(nullptr, [] {
    auto t = fastTimings();
    t.heartbeat = std::chrono::seconds(30);
    t.readIdle = std::chrono::milliseconds(50);
    return t;
  }());
  logIn();
  // Many read deadlines pass with no data; a fragment carried across them
  // is completed afterwards.
  const std::string hb = peer.make("0");
  peer.send(hb.substr(0, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  peer.send(hb.substr(20));
  ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from RUZU Market Data Feed"));
  EXPECT_FALSE(log.contains("Read error"));
  EXPECT_EQ(status(), kLoggedIn);
}

// A busy-polling reader, pinned or failing to be pinned, keeps the reader's
// rules: a fragment waits across read deadlines, a burst keeps its order,
// a TestRequest is answered, and Disconnect ends the task (TearDown).
enum class Pin { kFirstAllowedCPU, kNone, kMissingCPU };

class BusyPollReader : public GatewayFixture, public ::testing::WithParamInterface<Pin> {};

TEST_P(BusyPollReader, KeepsTheRules) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = -1;
  switch (GetParam()) {
    case Pin::kFirstAllowedCPU:
      cpu = 0;
      while (!CPU_ISSET(cpu, &allowed)) ++cpu;
      break;
    case Pin::kNone:
      break;
    case Pin::kMissingCPU:
      cpu = kMaxCPU;  // not a CPU of this machine: the reader says so and runs unpinned
      break;
  }
  makeGateway(
      [&](GatewayConfig& config) {
        config.Sessions[0].BusyPoll = true;
        config.Sessions[0].ReaderCPU = cpu;
      },
      [] {
        auto t = fastTimings();
        t.heartbeat = std::chrono::seconds(30);  // only answers
        t.readIdle = std::chrono::milliseconds(50);
        return t;
      }());
  logIn();
  const std::string snapshot =
      peer.make("W", "55=EURUSD|268=2|269=0|270=1.1|271=1|269=1|270=1.2|271=1|");
  peer.send(snapshot.substr(0, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // three read deadlines
  std::string rest = snapshot.substr(20);
  rest += peer.make("X", "268=1|279=1|269=0|55=EURUSD|270=1.15|271=2|");
  rest += peer.make("1", "112=BUSY|");
  peer.send(rest);
  auto hb = peer.readType("0", std::chrono::seconds(2));
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(extractTag(*hb, "112"), "BUSY");
  for (double bid : {1.1, 1.15}) {
    auto md = gw->GetMarketData().takeUntil(std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(md->Bid, bid);
  }
  EXPECT_EQ(log.contains(fmt::format(
                "[FIX] Could not pin the reader of RUZU Market Data Feed to CPU {}: ", cpu)),
            GetParam() == Pin::kMissingCPU);
  EXPECT_FALSE(log.contains("Read error"));
  EXPECT_FALSE(log.contains("Sequence gap"));
}

INSTANTIATE_TEST_SUITE_P(Pins, BusyPollReader,
                         ::testing::Values(Pin::kFirstAllowedCPU, Pin::kNone, Pin::kMissingCPU));

TEST_F(ReaderTest, OversizedMessageIsRefused) {
  logIn();
  peer.send(
      "8=FIX.4.4\x01"
      "9=99999999\x01"
      "35=W\x01");
  const std::string filler(64 * 1024, 'x');
  for (int i = 0; i < 20 && peer.send(filler); ++i) {
  }
  ASSERT_TRUE(log.waitFor(
      "[FIX] Read error for RUZU Market Data Feed: inbound message exceeds 1048576 bytes"));
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
  EXPECT_EQ(status(), kDisconnected);
}

TEST_F(ReaderTest, GarbageWithoutMessagesKeepsTheSessionAndLittleMemory) {
  logIn();
  const std::string junk(256 * 1024, 'q');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(peer.send(junk));  // 10 MiB
  peer.sendMsg("0");
  ASSERT_TRUE(
      log.waitFor("[FIX] Received Heartbeat from RUZU Market Data Feed", std::chrono::seconds(10)));
  EXPECT_EQ(status(), kLoggedIn);
}

TEST_F(ReaderTest, TasksOfAnOldConnectionLeaveTheNewOneAlone) {
  logIn();
  std::shared_ptr<Connection> old;
  {
    // Only this test thread looks at the field here.
    old =
        gw->GetDetailedStatus().at("RUZU2").Status == kLoggedIn ? s->connectionForTest() : nullptr;
  }
  ASSERT_TRUE(old);
  ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
  ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
  peer.close();
  logIn();  // a new connection
  const size_t disconnects = log.count("[FIX] Disconnected from");
  s->disconnectFromTask(old);  // what a stale reader would do
  EXPECT_EQ(status(), kLoggedIn);
  EXPECT_EQ(log.count("[FIX] Disconnected from"), disconnects);
  // One heartbeat task: two ticks bring exactly two heartbeats.
  auto first = peer.readType("0", std::chrono::seconds(2));
  auto second = peer.readType("0", std::chrono::seconds(2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::stoll(std::string(extractTag(*second, "34"))),
            std::stoll(std::string(extractTag(*first, "34"))) + 1);
}

}  // namespace
}  // namespace fix::testing
