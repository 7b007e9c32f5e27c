// Sessions that stand alone: one gateway, two sessions. When the peer of
// SLOW stops reading and SLOW's Logout write blocks on its full socket
// (the caller's Disconnect, or the dead-peer logout of its own reader),
// FAST goes on: its quotes arrive, its orders go out, and status reads and
// its own Disconnect return, all while SLOW's write is still blocked.
#include <gtest/gtest.h>

#include <future>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

SessionSettings sessionOn(const std::string& id, int port) {
  return SessionSettings{.ID = id,
                         .Host = "127.0.0.1",
                         .Port = port,
                         .SenderCompID = id,
                         .TargetCompID = "RUZU",
                         // Our Heartbeats stay out of the way: 30 s with the
                         // short timings below.
                         .HeartBtInt = std::chrono::seconds(3000)};
}

class IsolationTest : public ::testing::Test {
 protected:
  // Writes fail after 1 s; a Logout write may block 30 s, far longer than
  // the test needs to watch FAST while it does.
  static Timings timings() {
    Timings t = fastTimings();
    t.write = std::chrono::seconds(1);
    t.logoutWrite = std::chrono::seconds(30);
    return t;
  }

  void SetUp() override {
    GatewayConfig config{
        .StoreDir = dir.path(),
        .Sessions = {sessionOn("SLOW", slow.port()), sessionOn("FAST", fast.port())}};
    auto made = newGatewayImpl(config, timings());
    ASSERT_TRUE(made.has_value());
    gw = *made;
    logIn("SLOW", slow);
    logIn("FAST", fast);
  }

  void TearDown() override {
    // Peers gone, each reader stops at once instead of awaiting a Logout's
    // answer for the whole deadline.
    slow.close();
    fast.close();
    if (gw) {
      EXPECT_TRUE(gw->Close().has_value());
    }
  }

  void logIn(const std::string& id, Counterparty& peer) {
    ASSERT_TRUE(gw->Connect(id).has_value());
    ASSERT_TRUE(peer.acceptLogon().has_value());
    // CONNECTING, CONNECTED, LOGGED_IN: a slow look may miss the middle one.
    std::string status = kConnecting;
    for (int i = 0; i < 2 && status != kLoggedIn; ++i) {
      status = *gw->WaitForStatusChange(id, status, Clock::now() + 5s);
    }
    ASSERT_EQ(status, kLoggedIn);
  }

  // Orders to SLOW until one cannot be written: its peer reads nothing, so
  // the socket fills. Big orders fill it in few writes, small ones take the
  // room a big one could not.
  void fillSlowSocket() {
    for (size_t size : {16 * 1024, 1}) {
      const std::string symbol(size, 'S');
      bool full = false;
      for (int i = 0; i < 5000 && !full; ++i) {
        auto sent =
            gw->SendOrder("SLOW", NewOrder{.side = Side::kBuy, .Quantity = 1, .Symbol = symbol});
        if (!sent) {
          // Only a write that timed out says the socket is full.
          ASSERT_NE(sent.error().message().find("timeout"), std::string::npos)
              << sent.error().message();
          full = true;
        }
      }
      ASSERT_TRUE(full) << "SLOW's socket never filled";
    }
  }

  // FAST's peer sends `n` quotes, 10 ms apart; each is taken from the queue
  // as it comes. Returns the longest pause between two quotes taken.
  Duration streamFastQuotes(int n) {
    Duration longest{};
    auto last = Clock::now();
    for (int i = 0; i < n; ++i) {
      fast.sendMsg(
          "W", fmt::format("262=MD{}|55=EURUSD|268=2|269=0|270=1.1|271=1|269=1|270=1.2|271=1|", i));
      auto quote = gw->GetMarketData().takeUntil(Clock::now() + 10s);
      EXPECT_TRUE(quote.has_value()) << "quote " << i;
      if (!quote) break;
      const auto now = Clock::now();
      longest = std::max<Duration>(longest, now - last);
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return longest;
  }

  // Everything FAST can do while SLOW's Logout write is blocked.
  void fastGoesOn(const std::future<void>& slowDisconnect) {
    const Duration pause = streamFastQuotes(30);
    if (!kSanitized) {
      EXPECT_LT(pause, std::chrono::milliseconds(250));
    }
    const auto status = gw->GetDetailedStatus();
    EXPECT_EQ(status.at("FAST").Status, kLoggedIn);
    auto order =
        gw->SendOrder("FAST", NewOrder{.side = Side::kBuy, .Quantity = 5, .Symbol = "EURUSD"});
    ASSERT_TRUE(order.has_value()) << order.error().message();
    EXPECT_TRUE(fast.readType("D").has_value());
    // The order of events: all of the above happened while SLOW's Logout
    // was still being written.
    EXPECT_EQ(slowDisconnect.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(log.contains("[FIX] Sent Logout to SLOW"));
  }

  TempDir dir;
  LogCapture log;
  Counterparty slow{"RUZU", "SLOW"};
  Counterparty fast{"RUZU", "FAST"};
  std::shared_ptr<GatewayImpl> gw;
};

TEST_F(IsolationTest, CallersDisconnectBlockedOnAFullSocketStallsNoOtherSession) {
  fillSlowSocket();
  const int64_t outBefore = gw->GetDetailedStatus().at("SLOW").OutSeqNum;
  auto disconnect = std::async(std::launch::async, [&] { (void)gw->Disconnect("SLOW"); });
  // The Logout has taken its number: the write is under way (and cannot
  // finish). Reading the status must not wait for it.
  bool numbered = false;
  for (int i = 0; i < 500 && !numbered; ++i) {
    numbered = gw->GetDetailedStatus().at("SLOW").OutSeqNum > outBefore;
    if (!numbered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(numbered);
  fastGoesOn(disconnect);
  // FAST's own Disconnect is not held up by SLOW's: its Logout goes out and
  // its answer ends it.
  auto fastDown = std::async(std::launch::async, [&] { return gw->Disconnect("FAST"); });
  ASSERT_TRUE(fast.readType("5").has_value());
  fast.sendMsg("5");
  ASSERT_EQ(fastDown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fastDown.get().has_value());
  EXPECT_EQ(disconnect.wait_for(0s), std::future_status::timeout);
  slow.reset();  // the blocked write fails now
  EXPECT_EQ(disconnect.wait_for(10s), std::future_status::ready);
}

TEST_F(IsolationTest, DeadPeerLogoutBlockedOnAFullSocketStallsNoOtherSession) {
  fillSlowSocket();
  // SLOW's own reader finds its peer dead: a TestRequest it cannot even
  // write, then the Logout, which blocks.
  auto* slowSession = gw->session("SLOW").get();
  slowSession->silenceForTest();
  auto loggedOut = std::async(std::launch::async, [&] {
    // Done once SLOW's reader has given up on its Logout write.
    (void)log.waitFor("[FIX] Sent Logout to SLOW", 60s);
  });
  ASSERT_TRUE(log.waitFor("[FIX] TestRequest failed for SLOW", 10s) ||
              log.waitFor("[FIX] No answer to TestRequest from SLOW", 10s));
  fastGoesOn(loggedOut);
  slow.reset();
  EXPECT_EQ(loggedOut.wait_for(10s), std::future_status::ready);
}

// A gap's ResendRequest goes out from SLOW's reader. With the socket full
// its write gives up at the write deadline, and the reader goes on: the
// next message above the gap asks again, and FAST is not held up meanwhile.
TEST_F(IsolationTest, GapResendRequestOnAFullSocketIsBoundedByTheWriteDeadline) {
  fillSlowSocket();
  const auto start = Clock::now();
  slow.nextSeq += 1;  // number 2 never comes
  ASSERT_TRUE(slow.sendMsg("0"));
  ASSERT_TRUE(slow.sendMsg("0"));
  ASSERT_TRUE(log.waitForCount("[FIX] Sequence gap detected for SLOW", 2, 10s));
  // The first request waited out its deadline (1 s) before the second
  // message was read.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_FALSE(log.contains("[FIX] Sent ResendRequest to SLOW"));
  const Duration pause = streamFastQuotes(10);
  if (!kSanitized) {
    EXPECT_LT(pause, std::chrono::milliseconds(250));
  }
}

}  // namespace
}  // namespace fix::testing
