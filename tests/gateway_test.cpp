// The gateway's public operations: Connect, GetDetailedStatus, Disconnect,
// and the waits on a session's status.
#include <gtest/gtest.h>

#include <future>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

// The library's headers name their macros with its prefix: a program's own
// RELEASE or REQUIRES must not be expanded by them.
#if defined(CAPABILITY) || defined(SCOPED_CAPABILITY) || defined(GUARDED_BY) ||      \
    defined(PT_GUARDED_BY) || defined(ACQUIRED_BEFORE) || defined(ACQUIRED_AFTER) || \
    defined(REQUIRES) || defined(REQUIRES_SHARED) || defined(ACQUIRE) ||             \
    defined(ACQUIRE_SHARED) || defined(RELEASE) || defined(RELEASE_SHARED) ||        \
    defined(TRY_ACQUIRE) || defined(EXCLUDES) || defined(ASSERT_CAPABILITY) ||       \
    defined(ASSERT_SHARED_CAPABILITY) || defined(RETURN_CAPABILITY) ||               \
    defined(NO_THREAD_SAFETY_ANALYSIS)
#error "a header of the library defines an unprefixed lock annotation macro"
#endif

namespace fix::testing {
namespace {

class GatewayTest : public GatewayFixture {};

// A second session, RUZU1, beside the fixture's RUZU2.
void addRuzu1(GatewayConfig& c) {
  SessionSettings ruzu1 = c.Sessions[0];
  ruzu1.ID = "RUZU1";
  ruzu1.Name = "RUZU Trading Account";
  ruzu1.SenderCompID = "RUZU1";
  c.Sessions.push_back(ruzu1);
}

TEST_F(GatewayTest, FreshGatewayStatus) {
  writeFile(dir.file("RUZU1.seqnums"), "42:17");
  makeGateway(addRuzu1);
  const auto status = gw->GetDetailedStatus();
  ASSERT_EQ(status.size(), 2u);
  for (const auto& [id, info] : status) {
    EXPECT_EQ(info.ID, id);
    EXPECT_EQ(info.Status, kDisconnected);
    EXPECT_EQ(info.LastHeartbeat, kZeroTime);
  }
  EXPECT_EQ(status.at("RUZU1").OutSeqNum, 42);
  EXPECT_EQ(status.at("RUZU1").InSeqNum, 17);
  EXPECT_EQ(status.at("RUZU2").OutSeqNum, 0);
}

TEST_F(GatewayTest, ConnectRefusals) {
  // A proxy that accepts and never answers keeps the attempt CONNECTING.
  Listener silentProxy;
  makeGateway([&](GatewayConfig& c) { useProxy(c, silentProxy.port()); });
  auto missing = gw->Connect("NOPE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: NOPE");
  EXPECT_FALSE(log.contains("NOPE"));
  ASSERT_TRUE(gw->Connect("RUZU2"));
  auto again = gw->Connect("RUZU2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "session already CONNECTING");
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(6)));  // SOCKS5, then HTTP CONNECT time out
}

TEST_F(GatewayTest, ConnectedMayRetryLoggedInMayNot) {
  makeGateway();
  ASSERT_TRUE(gw->Connect("RUZU2"));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A"));
  EXPECT_TRUE(waitStatus(kConnected));
  // A session that is connected but not yet logged on may start a new attempt.
  EXPECT_TRUE(gw->Connect("RUZU2"));
  peer.sendMsg("A", "98=0|108=30|");
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A"));
  peer.sendMsg("A", "98=0|108=30|");
  ASSERT_TRUE(log.waitForCount("[FIX] Logged in to", 2));
  auto loggedIn = gw->Connect("RUZU2");
  ASSERT_FALSE(loggedIn);
  EXPECT_EQ(loggedIn.error().message(), "session already LOGGED_IN");
  EXPECT_TRUE(log.contains("[FIX] Connecting to RUZU Market Data Feed at 127.0.0.1:"));
}

TEST_F(GatewayTest, ConnectLogLineNamesTheProxy) {
  makeGateway([](GatewayConfig& c) { useProxy(c, 1); });
  ASSERT_TRUE(gw->Connect("RUZU2"));
  EXPECT_TRUE(log.contains("[FIX] Connecting to RUZU Market Data Feed at 127.0.0.1:" +
                           std::to_string(peer.port()) + " via proxy 127.0.0.1:1"));
  EXPECT_TRUE(log.waitFor(
      "[FIX] Failed to connect to RUZU Market Data Feed: failed to connect to proxy: "));
  EXPECT_TRUE(waitStatus(kDisconnected));
}

TEST_F(GatewayTest, DisconnectWritesLogoutWithTheNextNumber) {
  writeFile(dir.file("RUZU2.seqnums"), "6:0");
  makeGateway();
  logIn();  // Logon is 7
  ASSERT_TRUE(gw->Disconnect("RUZU2"));
  auto logout = peer.readType("5");
  ASSERT_TRUE(logout.has_value());
  EXPECT_TRUE(validateMessage(*logout).has_value());
  const std::string b = bars(*logout);
  EXPECT_NE(b.find("|35=5|49=RUZU2|56=RUZU|34=8|52="), std::string::npos) << b;
  EXPECT_EQ(extractTag(*logout, "58"), "");
  EXPECT_TRUE(peer.waitClosed());
  EXPECT_EQ(outSeqNum(), 8);
  EXPECT_EQ(readFile(dir.file("RUZU2.seqnums")), "8:1");
  EXPECT_TRUE(log.contains("[FIX] Sent Logout to RUZU Market Data Feed: SeqNum=8"));
  EXPECT_TRUE(log.contains("[FIX] Disconnected from RUZU Market Data Feed"));
  // The Logout is not kept for resending.
  EXPECT_FALSE(s->outbound().stored(8).has_value());
}

TEST_F(GatewayTest, DisconnectWithoutAStream) {
  makeGateway(addRuzu1);
  auto missing = gw->Disconnect("NOPE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: NOPE");
  ASSERT_TRUE(gw->Disconnect("RUZU1"));
  EXPECT_FALSE(log.contains("Sent Logout"));
  EXPECT_TRUE(log.contains("[FIX] Disconnected from RUZU Trading Account"));
  EXPECT_EQ(gw->GetDetailedStatus().at("RUZU1").OutSeqNum, 0);
}

TEST_F(GatewayTest, DisconnectWhenThePeerIsGone) {
  makeGateway();
  logIn();
  peer.close();
  // Whether the write fails or not, the Logout line and the disconnect follow.
  ASSERT_TRUE(gw->Disconnect("RUZU2"));
  EXPECT_TRUE(log.contains("[FIX] Sent Logout to RUZU Market Data Feed: SeqNum=2"));
  EXPECT_EQ(status(), kDisconnected);
}

TEST_F(GatewayTest, WaitForStatusChangeFollowsTheLogon) {
  makeGateway();
  using Clock = std::chrono::steady_clock;
  auto missing = gw->WaitForStatusChange("NOPE", kDisconnected, Clock::now());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session not found: NOPE");
  // Nothing changes: the deadline ends the wait with the same status.
  auto unchanged =
      gw->WaitForStatusChange("RUZU2", kDisconnected, Clock::now() + std::chrono::milliseconds(50));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, kDisconnected);

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  ASSERT_TRUE(gw->Connect("RUZU2"));
  // The dial on loopback completes before the counterparty accepts.
  auto connected = gw->WaitForStatusChange("RUZU2", kConnecting, deadline);
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, kConnected);
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A"));
  // A waiter on another thread is woken by the Logon answer.
  auto loggedIn = std::async(
      std::launch::async, [&] { return gw->WaitForStatusChange("RUZU2", kConnected, deadline); });
  peer.sendMsg("A", "98=0|108=30|");
  auto got = loggedIn.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kLoggedIn);
  EXPECT_LT(Clock::now(), deadline);

  auto down = std::async(std::launch::async,
                         [&] { return gw->WaitForStatusChange("RUZU2", kLoggedIn, deadline); });
  ASSERT_TRUE(gw->Disconnect("RUZU2"));
  got = down.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kDisconnected);
  EXPECT_LT(Clock::now(), deadline);
}

// WaitForStatus waits for one status, WaitForLogon for the end of one
// connect attempt: a logon, or the DISCONNECTED of a failed one; both end
// at their time-out otherwise.
TEST_F(GatewayTest, WaitForStatusAndWaitForLogon) {
  makeGateway();
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  for (const auto& missing : {gw->WaitForStatus("NOPE", kLoggedIn, milliseconds(0)),
                              gw->WaitForLogon("NOPE", milliseconds(0))}) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "session not found: NOPE");
  }
  // Not connecting: no attempt to wait for.
  EXPECT_EQ(gw->WaitForLogon("RUZU2", std::chrono::seconds(10)), kDisconnected);
  auto start = Clock::now();
  EXPECT_EQ(gw->WaitForStatus("RUZU2", kLoggedIn, milliseconds(50)), kDisconnected);
  EXPECT_GE(Clock::now() - start, milliseconds(50));
  EXPECT_EQ(gw->WaitForStatus("RUZU2", kDisconnected, std::chrono::seconds(10)), kDisconnected);

  // The attempt under way: the time-out ends the wait in CONNECTED, then
  // the Logon answer ends it in LOGGED_IN, on another thread.
  ASSERT_TRUE(gw->Connect("RUZU2"));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A"));
  EXPECT_EQ(gw->WaitForLogon("RUZU2", milliseconds(50)), kConnected);
  auto loggedIn = std::async(std::launch::async, [&] {
    return gw->WaitForStatus("RUZU2", kLoggedIn, std::chrono::seconds(10));
  });
  peer.sendMsg("A", "98=0|108=30|");
  EXPECT_EQ(loggedIn.get(), kLoggedIn);
  EXPECT_EQ(gw->WaitForLogon("RUZU2", std::chrono::seconds(10)), kLoggedIn);

  // A failed attempt ends WaitForLogon well before its time-out.
  ASSERT_TRUE(gw->Disconnect("RUZU2"));
  ASSERT_TRUE(gw->Connect("RUZU2"));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A"));
  start = Clock::now();
  auto failed = std::async(std::launch::async,
                           [&] { return gw->WaitForLogon("RUZU2", std::chrono::seconds(20)); });
  peer.close();
  EXPECT_EQ(failed.get(), kDisconnected);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// A Waiter watching the execution reports and the session's status wakes
// for whichever comes first, the way fix_order follows an order.
TEST_F(GatewayTest, StatusWatchWakesAWaiterBesideAQueue) {
  makeGateway();
  using Clock = std::chrono::steady_clock;
  ASSERT_FALSE(gw->WatchStatus("NOPE", kLoggedIn));
  logIn();
  auto sessionDown = gw->WatchStatus("RUZU2", kLoggedIn);
  ASSERT_TRUE(sessionDown);
  Waiter waiter({&gw->GetExecReports(), sessionDown->get()});
  EXPECT_FALSE(waiter.waitUntil(Clock::now() + std::chrono::milliseconds(50)));

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  peer.sendMsg("8", "37=O1|11=C1|17=E1|150=0|39=0|55=EURUSD|54=1|38=1|14=0|151=1|6=0|");
  EXPECT_EQ(waiter.waitUntil(deadline), 0u);
  ASSERT_TRUE(gw->GetExecReports().tryTake());

  // The counterparty logs out: the session ends and the watch is ready.
  peer.sendMsg("5", "58=bye|");
  EXPECT_EQ(waiter.waitUntil(deadline), 1u);
  EXPECT_LT(Clock::now(), deadline);
  EXPECT_EQ(status(), kDisconnected);
}

}  // namespace
}  // namespace fix::testing
