/*
 * Runs a real gateway against a scripted peer, with the gateway's settings passed through the
 * process environment. logIn builds the gateway if the test has not, then plays both sides on one
 * thread: Connect must return before acceptLogon can answer. The status and sequence getters use
 * gw unchecked, so a gateway must exist before they are called.
 */
#include "support/session_fixture.h"

#include <thread>

namespace fix::testing {

Timings fastTimings() {
  Timings t;
  t.dial = std::chrono::seconds(2);
  t.tlsHandshake = std::chrono::seconds(2);
  t.socks5 = std::chrono::seconds(1);
  t.httpProxy = std::chrono::seconds(2);
  t.logonWrite = std::chrono::seconds(1);
  t.logonRead = std::chrono::seconds(1);
  t.write = std::chrono::seconds(1);
  t.logoutWrite = std::chrono::milliseconds(500);
  t.readIdle = std::chrono::milliseconds(200);
  t.heartbeat = std::chrono::milliseconds(300);
  return t;
}

std::shared_ptr<FIXGateway> SessionFixture::makeGateway(
    const std::map<std::string, std::optional<std::string>>& extra, const Timings& timings) {
  auto vars = gatewayEnv(dir.path(), peer.port());
  // An entry in extra replaces the base value of the same key.
  for (const auto& [k, v] : extra) vars[k] = v;
  env.reset();  // restore first, or the old values would come back after these
  env = std::make_unique<ScopedEnv>(vars);
  gw = std::make_shared<FIXGateway>(timings);
  s = gw->session("RUZU2");
  return gw;
}

std::string SessionFixture::logIn(std::string_view answerFields) {
  if (!gw) makeGateway();
  const char* line = "[FIX] Logged in to RUZU Market Data Feed";
  // Counted before Connect, so that a second login waits for its own line: with one already
  // logged, it waits for two.
  const size_t before = log.count(line);
  EXPECT_TRUE(gw->Connect("RUZU2").has_value());
  auto logon = peer.acceptLogon(answerFields);
  EXPECT_TRUE(logon.has_value());
  EXPECT_TRUE(log.waitForCount(line, before + 1));
  return logon.value_or("");
}

void SessionFixture::TearDown() {
  // A test that built no gateway has nothing to disconnect.
  if (!gw) return;
  (void)gw->Disconnect("RUZU2");
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
}

bool SessionFixture::waitStatus(const std::string& want, std::chrono::milliseconds timeout) {
  // Status changes are not logged after the fact, so this one wait polls.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The status is read before the clock, so even a zero time-out checks once.
  while (status() != want) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string SessionFixture::status() { return gw->GetDetailedStatus().at("RUZU2").Status; }
int64_t SessionFixture::outSeqNum() { return gw->GetDetailedStatus().at("RUZU2").OutSeqNum; }
int64_t SessionFixture::inSeqNum() { return gw->GetDetailedStatus().at("RUZU2").InSeqNum; }

}  // namespace fix::testing
