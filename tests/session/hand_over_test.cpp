// The hand-over hook: a durable consumer takes each read's records instead
// of the queues, and the messages count as received only once it has taken
// them. A hand-over that Disconnect cancels counts nothing: the next logon
// asks for those messages again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

// Keeps what it is given; while `hold` is set it waits until released or
// cancelled, the way a consumer waits for its store's acknowledgement.
class KeepingHook : public HandOverHook {
 public:
  bool handOver(HandOver& ho) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    ho.onCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return !hold || ho.cancelled(); });
    if (ho.cancelled()) return false;
    for (auto& r : ho.records()) kept.push_back(std::move(r));
    return true;
  }
  bool waitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(3), [&] { return calls_ >= n; });
  }
  void release() {
    std::lock_guard l(mu_);
    hold = false;
    cv_.notify_all();
  }
  std::vector<HandedRecord> snapshot() {
    std::lock_guard l(mu_);
    return kept;
  }

  bool hold = false;  // set before the hook is in use

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::vector<HandedRecord> kept;
};

constexpr std::string_view kReport =
    "37=O1|11=C1|17=E1|150=0|39=0|55=EURUSD|54=1|38=1|14=0|151=1|6=0|";

class HandOverTest : public GatewayFixture {
 protected:
  void start(bool hold) {
    makeGateway();
    hook = std::make_shared<KeepingHook>();
    hook->hold = hold;
    ASSERT_TRUE(gw->SetHandOverHook(hook).has_value());
    logIn();
  }
  std::shared_ptr<KeepingHook> hook;
};

TEST_F(HandOverTest, RecordsGoToTheHookWithTheirNumbersAndNotToTheQueues) {
  start(false);
  // An execution report brings two records (the report and the order's
  // state); a full refresh of one symbol one.
  peer.sendMsg("8", kReport);
  peer.sendMsg("W", "55=EURUSD|262=R1|268=2|269=0|270=1.1|271=1|269=1|270=1.2|271=1|");
  ASSERT_TRUE(waitUntil([&] { return hook->snapshot().size() == 3; }));
  const auto kept = hook->snapshot();
  ASSERT_TRUE(std::holds_alternative<ExecutionReport>(kept[0].Item));
  EXPECT_EQ(std::get<ExecutionReport>(kept[0].Item).ExecType, "NEW");
  EXPECT_EQ(kept[0].MsgSeqNum, 2);
  EXPECT_EQ(kept[0].Place, 0);
  ASSERT_TRUE(std::holds_alternative<OrderStatus>(kept[1].Item));
  EXPECT_EQ(kept[1].MsgSeqNum, 2);
  EXPECT_EQ(kept[1].Place, 1);
  ASSERT_TRUE(std::holds_alternative<MarketData>(kept[2].Item));
  EXPECT_EQ(kept[2].MsgSeqNum, 3);
  EXPECT_EQ(kept[2].Place, 0);
  EXPECT_FALSE(gw->GetExecReports().tryTake());
  EXPECT_FALSE(gw->GetMarketData().tryTake());
  EXPECT_FALSE(gw->GetOrderStatuses().tryTake());
  EXPECT_TRUE(waitSeqFile("1:3"));
}

TEST_F(HandOverTest, NothingCountsUntilTheHookHasTakenIt) {
  start(true);
  peer.sendMsg("8", kReport);
  ASSERT_TRUE(hook->waitCalls(1));
  // The hook holds the report: the file has not moved past the Logon.
  EXPECT_EQ(readFile(storePath("RUZU2.seqnums")), "1:1");
  hook->release();
  EXPECT_TRUE(waitSeqFile("1:2"));
  EXPECT_EQ(hook->snapshot().size(), 2u);
}

TEST_F(HandOverTest, DisconnectCancelsAWaitingHandOverAndTheNextLogonAsksAgain) {
  start(true);
  peer.sendMsg("8", kReport);
  ASSERT_TRUE(hook->waitCalls(1));
  // The peer never answers the Logout: the Disconnect's deadline passes,
  // the connection is cut and the waiting hand-over is cancelled.
  ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
  ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
  EXPECT_TRUE(hook->snapshot().empty());
  EXPECT_EQ(readFile(storePath("RUZU2.seqnums")), "2:1");
  EXPECT_EQ(inSeqNum(), 1);
  // The next logon asks for the report again, and the resent copy is
  // handed over.
  peer.close();
  hook->release();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.acceptLogon().has_value());
  auto resend = peer.readType("2");
  ASSERT_TRUE(resend.has_value());
  EXPECT_EQ(extractTag(*resend, "7"), "2");
  peer.send(peer.make("8", "43=Y|122=20200101-00:00:00.000|" + std::string(kReport), 2));
  ASSERT_TRUE(waitUntil([&] { return hook->snapshot().size() == 2; }));
  EXPECT_EQ(hook->snapshot()[0].MsgSeqNum, 2);
  // The Logon answer above the gap (3) counts once the gap is filled.
  EXPECT_TRUE(waitUntil([&] { return readFile(storePath("RUZU2.seqnums"))->ends_with(":3"); }));
}

// A sequence reset ends what the counterparty could resend: the messages
// whose hand-over was cancelled are abandoned, and the reset says how
// many, whichever side asked for it. With nothing outstanding it says 0.
TEST_F(HandOverTest, ASequenceResetLogsWhatItAbandons) {
  const struct {
    const char* name;
    bool ourReset;  // our Logon carries 141=Y
    int reports;    // sent and then cancelled before the reset
    std::string line;
  } cases[] = {
      {"counterparty resets", false, 3,
       "[FIX] Sequence reset for RUZU2 abandons 3 message(s) not handed over (MsgSeqNum 2 to 4)"},
      {"we reset", true, 2,
       "[FIX] Sequence reset for RUZU2 abandons 2 message(s) not handed over (MsgSeqNum 2 to 3)"},
      {"nothing outstanding", false, 0,
       "[FIX] Sequence reset for RUZU2 abandons 0 message(s) not handed over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    makeGateway([&](GatewayConfig& config) {
      config.StoreDir = store.path();
      config.Sessions[0].ResetSeqNumFlag = c.ourReset;
    });
    hook = std::make_shared<KeepingHook>();
    hook->hold = c.reports > 0;
    ASSERT_TRUE(gw->SetHandOverHook(hook).has_value());
    peer.nextSeq = 1;
    logIn(c.ourReset ? "141=Y|" : "");
    // In one write, so that one read takes them all.
    std::string reports;
    for (int i = 0; i < c.reports; ++i) reports += peer.make("8", kReport);
    if (c.reports > 0) {
      ASSERT_TRUE(peer.send(reports));
      ASSERT_TRUE(hook->waitCalls(1));
    }
    // The peer never answers the Logout: the cut cancels the hand-over.
    ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
    ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
    EXPECT_TRUE(hook->snapshot().empty());
    peer.close();
    log.clear();
    hook->release();
    // The counterparty starts again from 1 and says so.
    peer.nextSeq = 1;
    ASSERT_TRUE(gw->Connect("RUZU2").has_value());
    ASSERT_TRUE(peer.acceptLogon("141=Y|").has_value());
    ASSERT_TRUE(waitStatus(kLoggedIn));
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.ends_with(c.line);
    })) << ::testing::PrintToString(lines);
    EXPECT_EQ(log.count("[FIX] Sequence reset for RUZU2"), 1u) << ::testing::PrintToString(lines);
    ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
    ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
    peer.close();
    gw.reset();
    s.reset();
  }
}

TEST_F(HandOverTest, IsFixedOnceASessionHasConnected) {
  start(false);
  auto again = gw->SetHandOverHook(nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "hand-over hook must be set before the first Connect");
}

}  // namespace
}  // namespace fix::testing
