// The gateway's end: Close() logs every session out side by side and ends
// every thread the gateway started; releasing the last reference ends them
// without a Logout; attempts under way (a proxy exchange, a Logon read) are
// cut short; takers blocked on the queues wake with nothing; a Logout is a
// handshake whose answer is counted.
#include <dirent.h>
#include <gtest/gtest.h>

#include <future>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The threads of this process.
size_t threadCount() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Waits (bounded) for the thread count to come back to `want`: a joined
// thread may still be listed for a moment after join returns.
bool threadsBackTo(size_t want) {
  for (int i = 0; i < 200; ++i) {
    if (threadCount() <= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class GatewayCloseTest : public GatewayFixture {
 protected:
  void SetUp() override {
    logf("[FIX] test starts");  // the logger's own thread exists from here on
    baseline = threadCount();
  }
  // Close() itself is what these tests look at.
  void TearDown() override {
    if (gw) (void)gw->Close();
  }

  // Builds a gateway with RUZU2 and RUZU1 (each on its own counterparty)
  // and logs both in.
  void logInTwo(Counterparty& second) {
    makeGateway([&](GatewayConfig& c) {
      SessionSettings ruzu1 = c.Sessions[0];
      ruzu1.ID = ruzu1.Name = ruzu1.SenderCompID = "RUZU1";
      ruzu1.Port = second.port();
      c.Sessions.push_back(ruzu1);
    });
    logIn();
    ASSERT_TRUE(gw->Connect("RUZU1").has_value());
    ASSERT_TRUE(second.acceptLogon().has_value());
    ASSERT_TRUE(log.waitFor("[FIX] Logged in to RUZU1"));
  }

  size_t baseline = 0;
};

TEST_F(GatewayCloseTest, LogsEverySessionOutSideBySideAndEndsEveryThread) {
  Counterparty second("RUZU", "RUZU1");
  logInTwo(second);
  // A consumer blocked on a queue.
  auto taker = std::async(std::launch::async, [&] { return gw->GetMarketData().take(); });
  const auto started = Clock::now();
  ASSERT_TRUE(gw->Close().has_value());
  // Neither peer answers: each Logout waits its whole deadline, at the same
  // time as the other's.
  EXPECT_LT(Clock::now() - started, fastTimings().logoutWrite * 2);
  for (Counterparty* peer : {&peer, &second}) {
    auto logout = peer->readType("5");
    ASSERT_TRUE(logout.has_value());
    EXPECT_TRUE(peer->waitClosed());
  }
  ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(taker.get().has_value());
  for (const auto& [id, info] : gw->GetDetailedStatus())
    EXPECT_EQ(info.Status, kDisconnected) << id;

  // Nothing is left running, and nothing starts again.
  EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
  EXPECT_TRUE(gw->Close().has_value());
  auto again = gw->Connect("RUZU2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "gateway closed");
}

TEST_F(GatewayCloseTest, TheLastReferenceEndsEveryThreadWithoutALogout) {
  logIn();
  gw.reset();
  s.reset();
  EXPECT_TRUE(peer.waitClosed());
  EXPECT_FALSE(log.contains("[FIX] Sent Logout"));
  EXPECT_TRUE(threadsBackTo(baseline)) << threadCount() << " threads, " << baseline << " before";
}

TEST_F(GatewayCloseTest, CannotRunOnTheGatewaysOwnThreads) {
  logIn();
  std::promise<std::string> said;
  gw->session("RUZU2")->setBeforeHandOverForTest([&, done = false]() mutable {
    if (done) return;
    done = true;
    auto closed = gw->Close();
    said.set_value(closed ? "closed" : closed.error().message());
  });
  peer.sendMsg("0");
  auto answer = said.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "cannot close the gateway from one of its own threads");
}

// Close() does not wait for a step under way to reach its own deadline:
// the table's deadlines are far longer than the test allows.
TEST_F(GatewayCloseTest, EndsAttemptsUnderWay) {
  struct Case {
    const char* step;
    std::function<void(GatewayConfig&, int port)> route;
  };
  const Case cases[] = {
      {"Logon read", [](GatewayConfig& c, int port) { c.Sessions[0].Port = port; }},
      {"proxy exchange", [](GatewayConfig& c, int port) { useProxy(c, port); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Timings slow = fastTimings();
    slow.logonRead = slow.socks5 = slow.httpProxy = std::chrono::seconds(60);
    Counterparty silent;  // accepts, then says nothing
    makeGateway([&](GatewayConfig& config) { c.route(config, silent.port()); }, slow);
    ASSERT_TRUE(gw->Connect("RUZU2").has_value());
    ASSERT_TRUE(silent.accept());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the step
    const auto started = Clock::now();
    ASSERT_TRUE(gw->Close().has_value());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(status(), kDisconnected);
    EXPECT_TRUE(threadsBackTo(baseline));
    gw.reset();
    s.reset();
  }
}

// Disconnect waits for the counterparty's Logout and counts its number
// before closing, unless the answer comes above a gap.
TEST_F(GatewayCloseTest, TheLogoutAnswerIsCountedOnlyInOrder) {
  struct Case {
    const char* what;
    int64_t answerSeq;    // the peer's Logon was 1
    const char* savedIn;  // what the sequence file says after the colon
  };
  const Case cases[] = {
      {"in order", 2, ":2"},
      {"above a gap", 5, ":1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Counterparty p;
    TempDir store;
    makeGateway([&](GatewayConfig& config) {
      config.StoreDir = store.path();
      config.Sessions[0].Port = p.port();
    });
    ASSERT_TRUE(gw->Connect("RUZU2").has_value());
    ASSERT_TRUE(p.acceptLogon().has_value());
    ASSERT_TRUE(waitStatus(kLoggedIn));
    auto down = std::async(std::launch::async, [&] { return gw->Disconnect("RUZU2"); });
    ASSERT_TRUE(p.readType("5").has_value());
    p.sendMsg("5", "", c.answerSeq);
    ASSERT_EQ(down.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(log.contains("[FIX] Received Logout from"));
    const std::string saved = readFile(store.file("RUZU2.seqnums")).value_or("");
    EXPECT_TRUE(saved.ends_with(c.savedIn)) << saved;
    (void)gw->Close();
    gw.reset();
    s.reset();
    log.clear();
  }
}

// A reader waiting for room in a full queue of execution reports is woken
// by Disconnect; what it had read is not counted as handed over, so the
// next logon asks for it again.
TEST_F(GatewayCloseTest, DisconnectWakesAReaderWaitingForRoomAndCountsNothingCutOff) {
  makeGateway({}, fastTimings(), QueueCapacities{.execReports = 1});
  logIn();
  std::string reports;
  for (int i = 0; i < 3; ++i) {
    reports +=
        peer.make("8", fmt::format("37=O{}|11=C{}|17=E{}|150=0|39=0|55=EURUSD|54=1|", i, i, i));
  }
  ASSERT_TRUE(peer.send(reports));
  // The first report fills the queue; the reader waits to put the second.
  ASSERT_TRUE(waitUntil([&] { return gw->GetExecReports().size() == 1; }));
  auto down = std::async(std::launch::async, [&] { return gw->Disconnect("RUZU2"); });
  ASSERT_EQ(down.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(gw->waitForTasks(5s));
  EXPECT_EQ(gw->GetExecReports().size(), 1u);
  // Only the peer's Logon (1) counts.
  const std::string saved = readFile(dir.file("RUZU2.seqnums")).value_or("");
  EXPECT_TRUE(saved.ends_with(":1")) << saved;
}

}  // namespace
}  // namespace fix::testing
