// fix_bridge with FIX_BRIDGE_HA=true between lp_simulator and a real
// nats-server: the session's numbers and messages live in its stream, so a
// second instance with a store directory of its own goes on from the
// numbers the first one left, with no reset and no file written.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "bridge/nats_support.h"
#include "support/engine_fixture.h"
#include "support/env.h"
#include "support/loopback.h"
#include "support/process.h"

namespace fix::testing {
namespace {

constexpr auto kStep = std::chrono::seconds(10);

class BridgeHATest : public ::testing::Test {
 protected:
  void SetUp() override {
    simPort = freeLoopbackPort();
    sim = std::make_unique<ChildProcess>(
        FIX_TEST_LP_SIMULATOR_BIN, std::vector<std::string>{"--port", std::to_string(simPort),
                                                            "--dir", simDir.path(), "--rate", "0"});
    ASSERT_TRUE(sim->waitForLine("lp_simulator listening on port", kEngineStep)) << sim->output();
  }
  void TearDown() override {
    if (HasFailure() && bridge) std::cerr << "--- fix_bridge:\n" << bridge->output();
  }

  std::unique_ptr<ChildProcess> launch(const std::string& instance, const std::string& storeDir) {
    std::map<std::string, std::string> e;
    for (const auto& [k, v] : gatewayEnv(storeDir, simPort)) e[k] = v.value_or("");
    e["FIX_NATS_URL"] = nats.url();
    e["FIX_BRIDGE_SESSIONS"] = "RUZU1";
    e["FIX_BRIDGE_HA"] = "true";
    e["FIX_BRIDGE_INSTANCE"] = instance;
    e["FIX_BRIDGE_LEASE_TTL"] = "5";
    auto p = std::make_unique<ChildProcess>(FIX_TEST_FIX_BRIDGE_BIN, std::vector<std::string>{}, e);
    EXPECT_TRUE(p->waitForLine("[BRIDGE] Running", kStep)) << p->output();
    return p;
  }
  // Runs an instance until it is logged in; the number its Logon carried.
  int64_t start(const std::string& instance, const std::string& storeDir) {
    bridge = launch(instance, storeDir);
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

// The lease taken from under the active (written by another holder): its
// next renewal is refused, and it stops at once without a Logout and waits
// as a standby.
TEST_F(BridgeHATest, ALostLeaseFencesTheActive) {
  EXPECT_EQ(start("east", east.path()), 1);
  EXPECT_TRUE(bridge->waitForLine("[BRIDGE] RUZU1 active (lease revision", kStep));
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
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
  stop();
}

}  // namespace
}  // namespace fix::testing
