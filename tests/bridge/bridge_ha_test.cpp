// fix_bridge with FIX_BRIDGE_HA=true between lp_simulator and a real
// nats-server: the session's numbers and messages live in its stream, so a
// second instance with a store directory of its own goes on from the
// numbers the first one left, with no reset and no file written.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include "bridge/nats_support.h"
#include "support/engine_fixture.h"
#include "support/env.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "support/process.h"

namespace fix::testing {
namespace {

constexpr auto kStep = std::chrono::seconds(10);

class BridgeHATest : public ::testing::Test {
 protected:
  void SetUp() override {
    simPort = freeLoopbackPort();
    sim = startSimulator(simPort, simDir.path());
    ASSERT_TRUE(sim->waitForLine(kSimulatorListening, kEngineStep)) << sim->output();
  }
  void TearDown() override {
    if (HasFailure() && bridge) std::cerr << "--- fix_bridge:\n" << bridge->output();
  }

  std::unique_ptr<ChildProcess> launch(const std::string& instance, const std::string& storeDir,
                                       const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> e = bridgeEnv(storeDir, simPort, nats.url());
    e["FIX_BRIDGE_HA"] = "true";
    e["FIX_BRIDGE_INSTANCE"] = instance;
    e["FIX_BRIDGE_LEASE_TTL"] = "5";
    for (const auto& [k, v] : extra) e[k] = v;
    auto p = std::make_unique<ChildProcess>(FIX_TEST_FIX_BRIDGE_BIN, std::vector<std::string>{}, e);
    EXPECT_TRUE(p->waitForLine("[BRIDGE] Running", kStep)) << p->output();
    return p;
  }
  // Runs an instance until it is logged in; the number its Logon carried.
  int64_t start(const std::string& instance, const std::string& storeDir,
                const std::map<std::string, std::string>& extra = {}) {
    bridge = launch(instance, storeDir, extra);
    return loggedOnWith(*bridge);
  }
  static int64_t loggedOnWith(ChildProcess& p) {
    EXPECT_TRUE(p.waitForLine("[FIX] Logged in to", kStep)) << p.output();
    std::smatch m;
    const std::string out = p.output();
    static const std::regex logon(R"(Sending Logon to [^\n]*SeqNum=(\d+), ResetSeqNum=false)");
    if (!std::regex_search(out, m, logon)) {
      ADD_FAILURE() << "no Logon without a reset:\n" << out;
      return 0;
    }
    return std::stoll(m[1].str());
  }
  void stop() {
    bridge->terminate();
    EXPECT_EQ(bridge->wait(std::chrono::seconds(20)), 0) << bridge->output();
  }

  TempDir east, west, simDir;
  int simPort = 0;
  std::unique_ptr<ChildProcess> sim;
  NatsServer nats;
  std::unique_ptr<ChildProcess> bridge;
};

TEST_F(BridgeHATest, ASecondInstanceGoesOnFromTheStream) {
  EXPECT_EQ(start("east", east.path()), 1);
  EXPECT_TRUE(bridge->output().find("[BRIDGE] High availability on: instance east") !=
              std::string::npos)
      << bridge->output();
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  const auto reply = c.request("fix.req.RUZU1.order",
                               R"({"side":"buy","qty":1000000,"symbol":"EURUSD","clordid":"H-1"})");
  ASSERT_EQ(reply, (nlohmann::json{{"ok", true}, {"id", "H-1"}})) << reply;
  stop();

  // Logon 1, the order 2, the Logout 3 (and what the session sent between):
  // the next instance takes the number after the last one appended.
  const int64_t next = start("west", west.path());
  EXPECT_GE(next, 4);
  EXPECT_NE(bridge->output().find("[FIX] Loaded RUZU1 from its store: OutSeqNum=" +
                                  std::to_string(next - 1)),
            std::string::npos)
      << bridge->output();
  EXPECT_EQ(bridge->output().find("MsgSeqNum too low"), std::string::npos) << bridge->output();
  EXPECT_EQ(sim->output().find("too low"), std::string::npos) << sim->output();
  stop();
  for (const auto* d : {&east, &west}) {
    EXPECT_FALSE(std::filesystem::exists(d->file("RUZU1.seqnums")));
    EXPECT_FALSE(std::filesystem::exists(d->file("RUZU1.msgs")));
  }
}

// Two instances at once: the one that holds the lease logs on, the other
// waits as a standby and logs nothing on; an orderly stop of the active hands
// the lease over, and the standby logs on at once with the next number.
TEST_F(BridgeHATest, AStandbyTakesOverAtOnceWhenTheActiveStops) {
  EXPECT_EQ(start("east", east.path()), 1);
  EXPECT_TRUE(bridge->waitForLine("[BRIDGE] RUZU1 active (lease revision", kStep));
  auto standby = launch("west", west.path());
  EXPECT_TRUE(standby->waitForLine("[BRIDGE] RUZU1 standby: east holds the lease", kStep))
      << standby->output();
  EXPECT_EQ(standby->output().find("Connecting to"), std::string::npos) << standby->output();

  stop();
  EXPECT_TRUE(bridge->output().find("[BRIDGE] RUZU1 lease handed over") != std::string::npos)
      << bridge->output();
  const auto handedOver = std::chrono::steady_clock::now();
  const int64_t next = loggedOnWith(*standby);
  // Within a try of the standby (a quarter of the TTL), not the TTL.
  EXPECT_LT(std::chrono::steady_clock::now() - handedOver, std::chrono::seconds(4));
  EXPECT_GE(next, 3);  // after the Logon and the Logout of east
  EXPECT_TRUE(standby->output().find("[BRIDGE] RUZU1 active (lease revision") != std::string::npos);
  standby->terminate();
  EXPECT_EQ(standby->wait(std::chrono::seconds(20)), 0) << standby->output();
}

std::map<std::string, std::string> metricsAt(int port) {
  return {{"FIX_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}};
}

// The requests of each op, by outcome, that an instance's /metrics counts.
double requestsCounted(int port, const std::string& op, const std::string& result) {
  return scrapeMetrics(port)[R"(fix_bridge_requests_total{session="RUZU1",op=")" + op +
                             R"(",result=")" + result + R"("})"];
}

// Orders by NATS: every one answered as placed (by the active, which alone
// places it); the reply of each that was not.
std::vector<nlohmann::json> placeOrders(NatsClient& c, const std::string& prefix, int n) {
  std::vector<nlohmann::json> wrong;
  for (int i = 0; i < n; ++i) {
    const std::string id = prefix + std::to_string(i);
    const auto reply =
        c.request("fix.req.RUZU1.order",
                  R"({"side":"buy","qty":1000000,"symbol":"EURUSD","clordid":")" + id + R"("})");
    if (reply != nlohmann::json{{"ok", true}, {"id", id}}) wrong.push_back(reply);
  }
  return wrong;
}

// With an active and a standby for one session, every request reaches the
// active alone: the standby answers none (not even with "not logged in"),
// counts none, and says nothing of a malformed subject either. After an
// orderly hand-over the new active answers them all, and its role shows in
// /metrics on both sides.
TEST_F(BridgeHATest, OnlyTheActiveAnswersTheSessionsRequests) {
  const int eastPort = freeLoopbackPort();
  const int westPort = freeLoopbackPort();
  EXPECT_EQ(start("east", east.path(), metricsAt(eastPort)), 1);
  auto standby = launch("west", west.path(), metricsAt(westPort));
  ASSERT_TRUE(standby->waitForLine("[BRIDGE] RUZU1 standby: east holds the lease", kStep))
      << standby->output();
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  constexpr int kOrders = 12;
  EXPECT_EQ(placeOrders(c, "A-", kOrders), std::vector<nlohmann::json>{});
  // A body that does not parse is the active's to refuse, and a malformed
  // subject the active's to name.
  EXPECT_EQ(c.request("fix.req.RUZU1.order", "{")["ok"], false);
  const auto malformed = c.request("fix.req.RUZU1.order.x", "{}");
  EXPECT_EQ(malformed["ok"], false) << malformed;
  const std::string active = R"(fix_bridge_session_active{session="RUZU1"})";
  EXPECT_EQ(requestsCounted(eastPort, "order", "ok"), kOrders);
  EXPECT_EQ(requestsCounted(eastPort, "order", "error"), 1);
  EXPECT_EQ(scrapeMetrics(eastPort)[active], 1);
  for (const char* result : {"ok", "error"}) {
    EXPECT_EQ(requestsCounted(westPort, "order", result), 0) << result;
  }
  EXPECT_EQ(scrapeMetrics(westPort)[active], 0);
  EXPECT_EQ(standby->output().find("Refused order request"), std::string::npos)
      << standby->output();

  stop();
  loggedOnWith(*standby);
  EXPECT_EQ(placeOrders(c, "B-", kOrders), std::vector<nlohmann::json>{});
  EXPECT_EQ(requestsCounted(westPort, "order", "ok"), kOrders);
  EXPECT_EQ(scrapeMetrics(westPort)[active], 1);
  standby->terminate();
  EXPECT_EQ(standby->wait(std::chrono::seconds(20)), 0) << standby->output();
}

// The last status of the session on FIX_STATUS is always the active's: a
// standby publishes none (its DISCONNECTED would overwrite the live one),
// and each status names the instance that published it. After an orderly
// hand-over the new active's follow the old one's last.
TEST_F(BridgeHATest, TheStatusOnTheStreamIsTheActives) {
  EXPECT_EQ(start("east", east.path()), 1);
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  auto live = c.subscribe("fix.status.RUZU1");
  ASSERT_TRUE(live);
  auto standby = launch("west", west.path());
  ASSERT_TRUE(standby->waitForLine("[BRIDGE] RUZU1 standby: east holds the lease", kStep))
      << standby->output();
  std::vector<nlohmann::json> seen;
  while (const auto s = live->nextData(std::chrono::milliseconds(500))) {
    seen.push_back(nlohmann::json::parse(*s));
  }
  const auto last = c.last("FIX_STATUS", "fix.status.RUZU1");
  EXPECT_EQ(last.value("status", ""), "LOGGED_IN") << last;
  EXPECT_EQ(last.value("role", ""), "active") << last;
  EXPECT_EQ(last.value("instance", ""), "east") << last;

  stop();
  loggedOnWith(*standby);
  bool westLoggedIn = false;
  const auto deadline = std::chrono::steady_clock::now() + kStep;
  while (!westLoggedIn && std::chrono::steady_clock::now() < deadline) {
    const auto s = live->nextData(std::chrono::milliseconds(500));
    if (!s) continue;
    seen.push_back(nlohmann::json::parse(*s));
    westLoggedIn = seen.back().value("instance", "") == "west" &&
                   seen.back().value("status", "") == "LOGGED_IN";
  }
  EXPECT_TRUE(westLoggedIn) << nlohmann::json(seen);
  // east's, its DISCONNECTED at its stop the last of them, then west's:
  // none of west's while it was a standby.
  std::vector<std::pair<std::string, std::string>> payloads;
  bool byWest = false;
  std::string eastLast;
  for (const auto& s : seen) {
    EXPECT_EQ(s.value("role", ""), "active") << s;
    byWest = byWest || s.value("instance", "") == "west";
    EXPECT_EQ(s.value("instance", ""), byWest ? "west" : "east") << nlohmann::json(seen);
    if (!byWest) eastLast = s.value("status", "");
    payloads.emplace_back("status", s.dump());
  }
  EXPECT_EQ(eastLast, "DISCONNECTED") << nlohmann::json(seen);
  const PayloadCheck check = checkPayloads(payloads, west.path());
  EXPECT_TRUE(check.ok) << check.report;
  EXPECT_EQ(c.last("FIX_STATUS", "fix.status.RUZU1").value("instance", ""), "west");
  standby->terminate();
  EXPECT_EQ(standby->wait(std::chrono::seconds(20)), 0) << standby->output();
}

// The lease taken from under the active (written by another holder): its
// next renewal is refused, and it stops at once without a Logout and waits
// as a standby.
TEST_F(BridgeHATest, ALostLeaseFencesTheActive) {
  const int port = freeLoopbackPort();
  EXPECT_EQ(start("east", east.path(), metricsAt(port)), 1);
  EXPECT_TRUE(bridge->waitForLine("[BRIDGE] RUZU1 active (lease revision", kStep));
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  auto statuses = c.subscribe("fix.status.RUZU1");
  ASSERT_TRUE(statuses);
  ASSERT_TRUE(c.put("FIX_LEASES", "RUZU1", "intruder"));
  EXPECT_TRUE(bridge->waitForLine("[BRIDGE] RUZU1 fenced: lease RUZU1 lost", kStep))
      << bridge->output();
  EXPECT_TRUE(
      bridge->waitForLine("[FIX] The store of RUZU1 refused message 2: this instance does "
                          "not hold the session's lease",
                          kStep))
      << bridge->output();
  EXPECT_TRUE(bridge->waitForLine("[BRIDGE] RUZU1 standby: intruder holds the lease", kStep))
      << bridge->output();
  // Its Logout (2) was the write refused: nothing was sent after the Logon.
  EXPECT_EQ(bridge->output().find("Sent Logout"), std::string::npos) << bridge->output();
  // A standby now, it answers none of the session's requests: with no
  // active anywhere, a request finds no one and times out. The intruder's
  // lease written again, so that it does not run out meanwhile (and east
  // take it back).
  ASSERT_TRUE(c.put("FIX_LEASES", "RUZU1", "intruder"));
  EXPECT_TRUE(bridge->output().find("[BRIDGE] No longer serving requests on fix.req.RUZU1.*") !=
              std::string::npos)
      << bridge->output();
  const auto reply = c.request("fix.req.RUZU1.order",
                               R"({"side":"buy","qty":1000000,"symbol":"EURUSD","clordid":"F-1"})",
                               std::chrono::seconds(2));
  EXPECT_TRUE(reply.contains("noReply")) << reply;
  EXPECT_EQ(scrapeMetrics(port)[R"(fix_bridge_session_active{session="RUZU1"})"], 0);
  // Its session went down after the fence: the status that says so is not
  // published over the view of whoever leads now.
  while (const auto s = statuses->nextData(std::chrono::milliseconds(500))) {
    EXPECT_EQ(nlohmann::json::parse(*s).value("status", ""), "LOGGED_IN") << *s;
  }
  stop();
}

// The active paused (SIGSTOP) until its lease has run out on the server:
// resumed, it answers none of the requests that reached it meanwhile (its
// last renewal no longer covers it), its renewal is refused and it is
// fenced; only once it has taken the lease anew does it serve again.
TEST_F(BridgeHATest, AnActivePausedPastItsLeaseAnswersNothingOnResuming) {
  const int port = freeLoopbackPort();
  EXPECT_EQ(start("east", east.path(), metricsAt(port)), 1);
  ASSERT_TRUE(bridge->waitForLine("[BRIDGE] RUZU1 active (lease revision", kStep));
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(::kill(bridge->pid(), SIGSTOP), 0);
  bool expired = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       !expired && std::chrono::steady_clock::now() < until;) {
    expired = c.last("KV_FIX_LEASES", "$KV.FIX_LEASES.RUZU1").is_null();
    if (!expired) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(expired);
  nlohmann::json reply;
  std::thread asker([&] {
    reply = c.request("fix.req.RUZU1.order",
                      R"({"side":"buy","qty":1000000,"symbol":"EURUSD","clordid":"P-1"})",
                      std::chrono::seconds(4));
  });
  // The request waits in the paused process's socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(bridge->pid(), SIGCONT);
  asker.join();
  EXPECT_TRUE(reply.contains("noReply")) << reply;
  EXPECT_TRUE(bridge->waitForLine("[BRIDGE] RUZU1 fenced", kStep)) << bridge->output();
  EXPECT_EQ(requestsCounted(port, "order", "ok") + requestsCounted(port, "order", "error"), 0);
  EXPECT_TRUE(engineMessages(simDir.path(), "D").empty());

  // Nobody else wants it: it takes the lease again, logs on anew and serves.
  ASSERT_TRUE(bridge->waitForCount("[FIX] Logged in to", 2, kStep)) << bridge->output();
  EXPECT_EQ(placeOrders(c, "Q-", 1), std::vector<nlohmann::json>{});
  stop();
}

// The bridge's permissions of the server where only traders place orders
// (docs/bridge.md), with what high availability adds: the session's
// stream and the lease bucket. A trader's order is placed through them.
TEST_F(BridgeHATest, ServesWithTheDocumentedPermissions) {
  NatsServer guarded(R"(authorization {
  users = [
    { user: bridge, password: b, permissions: {
        publish: ["fix.md.>", "fix.evt.>", "fix.status.>", "$JS.API.>", "$KV.FIX_ORDERS.>", "_INBOX.>",
                  "fix.ha.>", "$KV.FIX_LEASES.>"]
        subscribe: ["fix.req.>", "fix.evt.>", "_INBOX.>", "$KV.FIX_ORDERS.>"]
        allow_responses: true } }
    { user: trader, password: t, permissions: {
        publish: ["fix.req.>", "$JS.API.>"]
        subscribe: ["_INBOX.>", "fix.md.>", "fix.evt.>", "fix.status.>"] } }
  ]
}
)");
  const std::string url = "nats://bridge:b@127.0.0.1:" + std::to_string(guarded.port());
  EXPECT_EQ(start("east", east.path(), {{"FIX_NATS_URL", url}}), 1);
  NatsClient trader("nats://trader:t@127.0.0.1:" + std::to_string(guarded.port()));
  ASSERT_TRUE(trader.connected());
  const auto reply = trader.request(
      "fix.req.RUZU1.order", R"({"side":"buy","qty":1000000,"symbol":"EURUSD","clordid":"T-1"})");
  EXPECT_EQ(reply, (nlohmann::json{{"ok", true}, {"id", "T-1"}})) << reply;
  EXPECT_EQ(bridge->output().find("Permissions Violation"), std::string::npos) << bridge->output();
  // The password in the URL is not logged with it.
  EXPECT_NE(bridge->output().find("[BRIDGE] Connected to NATS at nats://127.0.0.1:"),
            std::string::npos)
      << bridge->output();
  EXPECT_EQ(bridge->output().find("bridge:b@"), std::string::npos) << bridge->output();
  stop();
}

}  // namespace
}  // namespace fix::testing
