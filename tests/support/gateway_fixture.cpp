/*
 * Builds the gateway a test runs against and drives its one session against the scripted
 * counterparty. makeGateway() fills `gw` and `s`, which the other methods share. logIn() builds a
 * gateway itself when there is none, while attachPeer() and the status getters need one made
 * before. The waits poll a condition up to a deadline, and TearDown() ends the session.
 */
#include "support/gateway_fixture.h"

#include <thread>

#include "fix/transport/tcp.h"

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
  // A scripted peer stays silent unless a test makes it talk: at the
  // production share it would get a TestRequest after 360 ms and be logged
  // out 300 ms later. Here silence is first noticed after 30 s (100 periods);
  // tests of that watch set the production value back.
  t.silencePercent = 10000;
  return t;
}

GatewayConfig testConfig(const std::string& storeDir, int port) {
  return GatewayConfig{.StoreDir = storeDir,
                       .Sessions = {SessionSettings{.ID = "RUZU2",
                                                    .Name = "RUZU Market Data Feed",
                                                    .Host = "127.0.0.1",
                                                    .Port = port,
                                                    .SenderCompID = "RUZU2",
                                                    .TargetCompID = "RUZU",
                                                    .Username = "RUZU2",
                                                    .TradingAccount = "00000"}}};
}

std::shared_ptr<GatewayImpl> GatewayFixture::makeGateway(
    const std::function<void(GatewayConfig&)>& adjust, const Timings& timings,
    const QueueCapacities& capacities) {
  // Finds the member testConfig(), which passes the store directory and the peer's port to the
  // free function of the same name.
  GatewayConfig config = testConfig();
  if (adjust) adjust(config);
  auto made = newGatewayImpl(config, timings, capacities);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  // A failed build is reported by the line above and leaves both `gw` and `s` null, so a caller
  // that goes on must check them.
  gw = made ? *made : nullptr;
  s = gw ? gw->session("RUZU2") : nullptr;
  return gw;
}

std::string GatewayFixture::logIn(std::string_view answerFields) {
  if (!gw) makeGateway();
  const char* line = "[FIX] Logged in to RUZU Market Data Feed";
  // Counted before Connect, so that a login line from earlier in the same test is not taken for
  // this one: with one line already there, the wait asks for two.
  const size_t before = log.count(line);
  EXPECT_TRUE(gw->Connect("RUZU2").has_value());
  auto logon = peer.acceptLogon(answerFields);
  EXPECT_TRUE(logon.has_value());
  EXPECT_TRUE(log.waitForCount(line, before + 1));
  return logon.value_or("");
}

bool GatewayFixture::attachPeer() {
  // One thread can dial first and accept afterwards, because the kernel completes the handshake
  // for a listening socket by itself.
  auto conn = dialTCP("127.0.0.1", peer.port(), std::chrono::seconds(2));
  if (!conn || !peer.accept()) return false;
  // The test is the only thread touching the session.
  s->attachForTest(*conn);
  return true;
}

void GatewayFixture::TearDown() {
  if (!gw) return;
  (void)gw->Disconnect("RUZU2");
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
}

bool GatewayFixture::waitUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  // For state that no line reports (status, the sequence file), so it polls.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it is evaluated at least once even with a zero
  // time-out, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool GatewayFixture::waitStatus(const std::string& want, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return status() == want; }, timeout);
}

bool GatewayFixture::waitSeqFile(const std::string& want, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return readFile(dir.file("RUZU2.seqnums")) == want; }, timeout);
}

// Each getter takes a fresh status, so two calls in a row may describe different moments.
std::string GatewayFixture::status() { return gw->GetDetailedStatus().at("RUZU2").Status; }
int64_t GatewayFixture::outSeqNum() { return gw->GetDetailedStatus().at("RUZU2").OutSeqNum; }
int64_t GatewayFixture::inSeqNum() { return gw->GetDetailedStatus().at("RUZU2").InSeqNum; }

}  // namespace fix::testing
