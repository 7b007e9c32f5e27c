// fix_bridge, the program, between lp_simulator and a real nats-server:
// an order by request and its execution reports read back from FIX_EVENTS,
// the session's status on FIX_STATUS, bad requests answered with their
// errors, an order request repeated across a restart sent once, one quote
// per incremental refresh, its metrics and the example Grafana dashboard
// read through a real Prometheus, and a three-node cluster that loses the
// node leading the streams.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/nats_support.h"
#include "support/engine_fixture.h"
#include "support/env.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/prometheus.h"
#include "support/tls_server.h"

namespace fix::testing {
namespace {

constexpr auto kStep = std::chrono::seconds(10);
const std::string kSession = "RUZU1";

class FixBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simPort = freeLoopbackPort();
    sim = startSimulator(simPort, simDir.path());
    ASSERT_TRUE(sim->waitForLine(kSimulatorListening, kEngineStep)) << sim->output();
  }

  // Started, and (unless `await` is false) logged in and running.
  void startBridge(std::map<std::string, std::string> extra = {}, bool await = true) {
    std::map<std::string, std::string> e =
        bridgeEnv(dir.file("store"), simPort, nats.url(), kSession);
    for (const auto& [k, v] : extra) e[k] = v;
    bridge = std::make_unique<ChildProcess>(FIX_TEST_FIX_BRIDGE_BIN, std::vector<std::string>{}, e);
    if (!await) return;
    ASSERT_TRUE(bridge->waitForLine("[FIX] Logged in to", kStep)) << bridge->output();
    ASSERT_TRUE(bridge->waitForLine("[BRIDGE] Running", kStep)) << bridge->output();
  }

  void stopBridge() {
    bridge->terminate();
    EXPECT_EQ(bridge->wait(std::chrono::seconds(20)), 0) << bridge->output();
    EXPECT_TRUE(bridge->waitForLine("[BRIDGE] Stopped", kStep)) << bridge->output();
    // The drain at the end closes the connection; that is no loss to report.
    const std::string out = bridge->output();
    const size_t stopping = out.find("[BRIDGE] Stopping");
    ASSERT_NE(stopping, std::string::npos) << out;
    EXPECT_EQ(out.find("NATS connection lost", stopping), std::string::npos) << out;
  }

  // The execution reports of FIX_EVENTS for `clOrdID`, read until one is
  // final.
  std::vector<nlohmann::json> reportsUntilFinal(NatsClient& c, const std::string& clOrdID) {
    std::vector<nlohmann::json> out;
    auto all = c.read(
        "fix.evt." + kSession + ".exec",
        [&](const std::vector<nlohmann::json>& got) {
          return std::any_of(got.begin(), got.end(), [&](const nlohmann::json& j) {
            return j.value("clOrdID", "") == clOrdID && j.value("ordStatus", "") == "FILLED";
          });
        },
        kStep);
    for (auto& j : all) {
      if (j.value("clOrdID", "") == clOrdID) out.push_back(std::move(j));
    }
    return out;
  }

  // The first execution report of FIX_EVENTS for `clOrdID` with `execType`.
  std::optional<nlohmann::json> reportOf(NatsClient& c, const std::string& clOrdID,
                                         const std::string& execType) {
    auto wanted = [&](const nlohmann::json& j) {
      return j.value("clOrdID", "") == clOrdID && j.value("execType", "") == execType;
    };
    const auto all = c.read(
        "fix.evt." + kSession + ".exec",
        [&](const std::vector<nlohmann::json>& got) {
          return std::any_of(got.begin(), got.end(), wanted);
        },
        kStep);
    const auto it = std::find_if(all.begin(), all.end(), wanted);
    if (it == all.end()) return std::nullopt;
    return *it;
  }

  // The ExecIDs of every execution report the engine sent.
  std::set<std::string> sentExecIDs() {
    std::set<std::string> sent;
    for (const std::string& line : engineMessages(simDir.path(), "8")) {
      const size_t at = line.find(
          "\x01"
          "17=");
      EXPECT_NE(at, std::string::npos) << line;
      if (at != std::string::npos) {
        sent.insert(line.substr(at + 4, line.find('\x01', at + 4) - at - 4));
      }
    }
    return sent;
  }

  // Each report sent is on the stream once, and nothing else is.
  static void expectEachOnce(const std::set<std::string>& sent,
                             const std::vector<nlohmann::json>& stored) {
    std::map<std::string, int> seen;
    for (const auto& r : stored) ++seen[r.value("lpOrderID", "")];
    for (const std::string& execID : sent) EXPECT_EQ(seen[execID], 1) << execID;
    EXPECT_EQ(stored.size(), sent.size());
  }

  void TearDown() override {
    if (HasFailure() && bridge) std::cerr << "--- fix_bridge:\n" << bridge->output();
  }

  TempDir dir;
  TempDir simDir;
  int simPort = 0;
  std::unique_ptr<ChildProcess> sim;
  NatsServer nats;
  std::unique_ptr<ChildProcess> bridge;
};

TEST_F(FixBridgeTest, OrderByRequestAndItsReportsOnTheStream) {
  startBridge();
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  const auto reply = c.request("fix.req.RUZU1.order",
                               R"({"side":"buy","qty":1000000,"symbol":"EURUSD","clordid":"B-1"})");
  ASSERT_EQ(reply, (nlohmann::json{{"ok", true}, {"id", "B-1"}})) << reply;

  const auto reports = reportsUntilFinal(c, "B-1");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()["ordStatus"], "FILLED");
  EXPECT_EQ(reports.back()["symbol"], "EURUSD");
  EXPECT_GT(reports.back()["msgSeqNum"].get<int64_t>(), 0);
  std::set<std::string> execIDs;
  for (const auto& r : reports) {
    EXPECT_TRUE(execIDs.insert(r["lpOrderID"].get<std::string>()).second) << r;
  }

  const auto status = c.last("FIX_STATUS", "fix.status.RUZU1");
  EXPECT_EQ(status["id"], "RUZU1");
  EXPECT_EQ(status["status"], "LOGGED_IN");

  stopBridge();
  EXPECT_TRUE(bridge->output().find("[BRIDGE] Draining NATS") != std::string::npos);
  EXPECT_EQ(c.last("FIX_STATUS", "fix.status.RUZU1")["status"], "DISCONNECTED");
  // Only the bridged session is built and logged.
  for (const char* other : {"LMAX", "RUZU2"}) {
    EXPECT_EQ(bridge->output().find(other), std::string::npos) << other << "\n" << bridge->output();
  }
}

TEST_F(FixBridgeTest, BadRequestsAreAnsweredAndSendNothing) {
  startBridge();
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  const struct {
    std::string subject, body, error;
  } cases[] = {
      {"fix.req.RUZU1.order", "{\"side\":", "malformed JSON"},
      {"fix.req.RUZU1.order", R"({"side":"buy","qty":1,"symbol":"EURUSD","x":1})",
       "unknown field \"x\""},
      {"fix.req.RUZU1.order", R"({"side":"buy","qty":"1","symbol":"EURUSD"})",
       "qty must be a number"},
      {"fix.req.RUZU1.launch", "{}", "unknown op \"launch\""},
      {"fix.req.NOPE.order", R"({"side":"buy","qty":1,"symbol":"EURUSD"})", "unknown session"},
      {"fix.req.RUZU1.order.x", "{}", "malformed request subject"},
      {"fix.req.RUZU1.cancel", R"({"orig_clordid":"never-sent"})", "unknown order: never-sent"},
      {"fix.req.RUZU1.unsubscribe", R"({"symbol":"GBPUSD"})", "not subscribed"},
      {"fix.req.RUZU1.order", R"({"side":"buy","qty":-1,"symbol":"EURUSD"})", "quantity"},
      // Each of these once reached the wire or the server as it stood: a
      // ClOrdID longer than the server's control line as a key's subject
      // (which cost the bridge its connection), a 309-digit quantity, a
      // 900 KB NewOrderSingle, and a key given twice of which the last won.
      {"fix.req.RUZU1.order",
       R"({"side":"buy","qty":1,"symbol":"EURUSD","clordid":")" + std::string(5000, 'C') + "\"}",
       "clordid is too long: 5000 bytes, at most 256"},
      {"fix.req.RUZU1.cancel", R"({"orig_clordid":")" + std::string(5000, '.') + "\"}",
       "orig_clordid is too long"},
      {"fix.req.RUZU1.order", R"({"side":"buy","qty":1e308,"symbol":"EURUSD"})",
       "qty is too large"},
      {"fix.req.RUZU1.order",
       R"({"side":"buy","qty":1,"symbol":")" + std::string(900 * 1024, 'S') + "\"}",
       "symbol is too long"},
      {"fix.req.RUZU1.order", R"({"side":"buy","qty":1,"symbol":"EURUSD","side":"sell"})",
       "field \"side\" is given twice"},
  };
  for (const auto& k : cases) {
    const std::string what = k.subject + " " + k.body.substr(0, 80);
    const auto reply = c.request(k.subject, k.body);
    EXPECT_EQ(reply.value("ok", true), false) << what << ": " << reply;
    EXPECT_NE(reply.value("error", "").find(k.error), std::string::npos) << what << ": " << reply;
    // None of them would fare better a second time.
    EXPECT_EQ(reply.value("retry", true), false) << what << ": " << reply;
  }
  // The bridge is still connected and serving.
  EXPECT_EQ(c.request("fix.req.RUZU1.seclist", "").value("ok", false), true);
  EXPECT_EQ(bridge->countLines("NATS connection lost"), 0u) << bridge->output();
  // Nothing reached the engine: no order, so no execution report.
  const auto reports = c.read(
      "fix.evt.RUZU1.exec", [](const auto& got) { return !got.empty(); },
      std::chrono::milliseconds(500));
  EXPECT_TRUE(reports.empty());
}

TEST_F(FixBridgeTest, RepeatedOrderAcrossARestartIsSentOnce) {
  const std::string order = R"({"side":"buy","qty":1000000,"symbol":"EURUSD","clordid":"R-1"})";
  startBridge();
  {
    NatsClient c(nats.url());
    ASSERT_EQ(c.request("fix.req.RUZU1.order", order)["ok"], true);
    ASSERT_FALSE(reportsUntilFinal(c, "R-1").empty());
  }
  stopBridge();
  startBridge();
  NatsClient c(nats.url());
  const auto again = c.request("fix.req.RUZU1.order", order);
  EXPECT_EQ(again, (nlohmann::json{{"ok", true}, {"id", "R-1"}}));
  // A second order would bring a second NEW report.
  const auto reports = c.read(
      "fix.evt.RUZU1.exec", [](const auto&) { return false; }, std::chrono::seconds(2));
  int news = 0;
  for (const auto& r : reports)
    news += r.value("clOrdID", "") == "R-1" && r.value("execType", "") == "NEW";
  EXPECT_EQ(news, 1);
  EXPECT_TRUE(bridge->output().find("Repeated order R-1") != std::string::npos);
  stopBridge();
}

// Entries left pending by a run that died between writing them and writing
// the answer: the order may be out, so it is never sent again. Where the
// entry keeps the order's terms, an OrderStatusRequest settles it: the
// counterparty's report that it knows the order means sent, and its
// "Unknown order" means not sent. The answer is kept for later repeats. An
// entry without terms (from an older bridge) can only be refused.
TEST_F(FixBridgeTest, OrdersLeftPendingByACrashAreResolvedNotSentAgain) {
  const std::string terms = R"("order":{"side":"buy","qty":100000,"symbol":"EURUSD"})";
  startBridge();
  {
    NatsClient c(nats.url());
    ASSERT_EQ(c.request("fix.req.RUZU1.order",
                        R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":"S-1"})")["ok"],
              true);
    ASSERT_FALSE(reportsUntilFinal(c, "S-1").empty());
  }
  // A new run: the gateway no longer has S-1 in memory.
  stopBridge();
  NatsClient c(nats.url());
  // S-1 went out before the "crash"; P-1 never did.
  ASSERT_TRUE(c.put("FIX_ORDERS", "RUZU1.S-1", R"({"state":"pending",)" + terms + "}"));
  ASSERT_TRUE(c.put("FIX_ORDERS", "RUZU1.P-1", R"({"state":"pending",)" + terms + "}"));
  ASSERT_TRUE(c.put("FIX_ORDERS", "RUZU1.L-1", R"({"state":"pending"})"));
  startBridge({{"FIX_BRIDGE_PENDING_WAIT", "5"}});
  const struct {
    std::string clOrdID;
    bool ok;
    std::string error;  // part of it
    std::string line;   // of the first answer
  } cases[] = {
      {"S-1", true, "", "Order S-1 on RUZU1 left pending by an earlier run: resolved as sent"},
      {"P-1", false, "the counterparty does not know it (Unknown order: P-1)",
       "Order P-1 on RUZU1 left pending by an earlier run: resolved as not sent"},
      {"L-1", false, "left pending by an earlier run and its fate is unknown here",
       "Order L-1 on RUZU1 left pending by an earlier run: not sent again"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.clOrdID);
    const std::string body =
        R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":")" + k.clOrdID + R"("})";
    const auto first = c.request("fix.req.RUZU1.order", body);
    EXPECT_EQ(first.value("ok", !k.ok), k.ok) << first;
    if (!k.ok) {
      EXPECT_NE(first.value("error", "").find(k.error), std::string::npos) << first;
    }
    EXPECT_TRUE(bridge->waitForLine(k.line, kStep)) << bridge->output();
    // The next repeat gets the same answer.
    EXPECT_EQ(c.request("fix.req.RUZU1.order", body), first);
  }
  EXPECT_TRUE(bridge->output().find("Repeated order S-1") != std::string::npos);
  EXPECT_TRUE(bridge->output().find("Repeated order P-1") != std::string::npos);
  // One status request each for S-1 and P-1, and not one order more.
  const auto reports = c.read(
      "fix.evt.RUZU1.exec", [](const auto&) { return false; }, std::chrono::seconds(2));
  std::map<std::string, int> news, statuses;
  for (const auto& r : reports) {
    const std::string id = r.value("clOrdID", "");
    news[id] += r.value("execType", "") == "NEW";
    statuses[id] += r.value("execType", "") == "ORDER_STATUS";
  }
  EXPECT_EQ(news["S-1"], 1);
  EXPECT_EQ(news["P-1"], 0);
  EXPECT_EQ(news["L-1"], 0);
  EXPECT_EQ(statuses["S-1"], 1);
  EXPECT_EQ(statuses["P-1"], 1);
  EXPECT_EQ(statuses["L-1"], 0);
  stopBridge();
}

// A pending entry that cannot be asked about now (its session is down) is
// answered with why and stays pending; a later run, with the session up,
// settles it.
TEST_F(FixBridgeTest, APendingOrderThatCannotBeAskedAboutStaysPending) {
  const std::string body = R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":"D-1"})";
  startBridge();
  NatsClient c(nats.url());
  ASSERT_TRUE(
      c.put("FIX_ORDERS", "RUZU1.D-1",
            R"({"state":"pending","order":{"side":"buy","qty":100000,"symbol":"EURUSD"}})"));
  sim->terminate();
  ASSERT_EQ(sim->wait(kStep), 0) << sim->output();
  ASSERT_TRUE(bridge->waitForLine("[FIX] Disconnected from", kStep)) << bridge->output();
  const auto down = c.request("fix.req.RUZU1.order", body);
  EXPECT_EQ(down.value("ok", true), false) << down;
  EXPECT_NE(down.value("error", "").find("cannot be resolved now (session not logged in"),
            std::string::npos)
      << down;
  EXPECT_EQ(down.value("retry", false), true) << down;
  // A new order while the session is down is not sent, and may be sent
  // again as it is: its ClOrdID stays free for that.
  const std::string fresh = R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":"D-2"})";
  const auto refused = c.request("fix.req.RUZU1.order", fresh);
  EXPECT_NE(refused.value("error", "").find("session not logged in"), std::string::npos) << refused;
  EXPECT_EQ(refused.value("retry", false), true) << refused;
  EXPECT_EQ(c.last("KV_FIX_ORDERS", "$KV.FIX_ORDERS.RUZU1.D-1").value("state", ""), "pending");
  stopBridge();

  sim = startSimulator(simPort, simDir.path());
  ASSERT_TRUE(sim->waitForLine(kSimulatorListening, kEngineStep)) << sim->output();
  startBridge();
  const auto up = c.request("fix.req.RUZU1.order", body);
  EXPECT_NE(up.value("error", "").find("the counterparty does not know it"), std::string::npos)
      << up;
  EXPECT_EQ(c.last("KV_FIX_ORDERS", "$KV.FIX_ORDERS.RUZU1.D-1").value("state", ""), "failed");
  EXPECT_EQ(c.request("fix.req.RUZU1.order", fresh), (nlohmann::json{{"ok", true}, {"id", "D-2"}}));
  EXPECT_FALSE(reportsUntilFinal(c, "D-2").empty());
  stopBridge();
}

// Orders sent by an earlier run are known again from the bucket: a status
// request, a replace and then, after one more restart, a cancel by the
// replace's ClOrdID each reach the counterparty, which answers them as
// the same order. An order never sent stays unknown.
TEST_F(FixBridgeTest, OrdersOfAnEarlierRunCanBeCancelledReplacedAndAskedAbout) {
  // A buy far below the market rests.
  const std::string resting =
      R"({"side":"buy","qty":100000,"symbol":"EURUSD","price":0.5,"tif":"gtc","clordid":"G-1"})";
  startBridge();
  {
    NatsClient c(nats.url());
    ASSERT_EQ(c.request("fix.req.RUZU1.order", resting)["ok"], true);
  }
  {
    NatsClient c(nats.url());
    ASSERT_TRUE(reportOf(c, "G-1", "NEW"));
  }
  stopBridge();
  startBridge();
  {
    NatsClient c(nats.url());
    EXPECT_EQ(c.request("fix.req.RUZU1.status", R"({"clordid":"G-1"})"),
              (nlohmann::json{{"ok", true}, {"id", "G-1"}}));
    const auto status = reportOf(c, "G-1", "ORDER_STATUS").value_or(nlohmann::json());
    EXPECT_EQ(status.value("ordStatus", ""), "NEW") << status;
    EXPECT_EQ(c.request("fix.req.RUZU1.replace",
                        R"({"orig_clordid":"G-1","qty":200000,"price":0.6,"clordid":"G-2"})"),
              (nlohmann::json{{"ok", true}, {"id", "G-2"}}));
    const auto replaced = reportOf(c, "G-2", "REPLACED").value_or(nlohmann::json());
    EXPECT_EQ(replaced.value("orderQty", 0.0), 200000) << replaced;
    // Never sent, so unknown after a restart too.
    const auto unknown = c.request("fix.req.RUZU1.cancel", R"({"orig_clordid":"N-1"})");
    EXPECT_NE(unknown.value("error", "").find("unknown order: N-1"), std::string::npos) << unknown;
  }
  EXPECT_TRUE(bridge->output().find("Order G-1 on RUZU1 sent by an earlier run: known again") !=
              std::string::npos)
      << bridge->output();
  stopBridge();
  startBridge();
  NatsClient c(nats.url());
  EXPECT_EQ(c.request("fix.req.RUZU1.cancel", R"({"orig_clordid":"G-2","clordid":"G-3"})"),
            (nlohmann::json{{"ok", true}, {"id", "G-3"}}));
  const auto cancelled = reportOf(c, "G-3", "CANCELED").value_or(nlohmann::json());
  EXPECT_EQ(cancelled.value("ordStatus", ""), "CANCELED") << cancelled;
  // The cancel named the order by its latest ClOrdID, with the replace's
  // terms.
  EXPECT_EQ(cancelled.value("origClOrdID", ""), "G-2") << cancelled;
  EXPECT_EQ(cancelled.value("orderQty", 0.0), 200000) << cancelled;
  stopBridge();
}

// The simulator's incremental refreshes move the bid and the offer of a
// symbol in one message: the bus gets one quote per message, with both
// sides, never the new bid beside the old offer.
TEST_F(FixBridgeTest, AnIncrementalRefreshWithBothSidesIsOneQuote) {
  sim->terminate();
  ASSERT_EQ(sim->wait(kStep), 0) << sim->output();
  sim = startSimulator(simPort, simDir.path(), 200);
  ASSERT_TRUE(sim->waitForLine(kSimulatorListening, kEngineStep)) << sim->output();
  startBridge();
  NatsClient c(nats.url());
  auto quotes = c.subscribe("fix.md." + kSession + ".EURUSD");
  ASSERT_NE(quotes, nullptr);
  ASSERT_EQ(c.request("fix.req." + kSession + ".subscribe", R"({"symbol":"EURUSD"})")["ok"], true);
  std::map<int64_t, int> perMessage;
  for (int i = 0; i < 40; ++i) {
    const auto data = quotes->nextData(kStep);
    ASSERT_TRUE(data) << "quote " << i;
    const auto q = nlohmann::json::parse(*data);
    ++perMessage[q.value("msgSeqNum", int64_t{0})];
    EXPECT_GT(q.value("bid", 0.0), 0) << q;
    EXPECT_GT(q.value("ask", 0.0), 0) << q;
  }
  for (const auto& [seq, count] : perMessage) EXPECT_EQ(count, 1) << "MsgSeqNum " << seq;
  stopBridge();
}

// A ClOrdID names one order: a request that repeats it with other terms is
// another order and is refused, saying so, while the exact repeat gets the
// first answer. Neither sends anything.
TEST_F(FixBridgeTest, AClOrdIDReusedForAnotherOrderIsRefused) {
  startBridge();
  NatsClient c(nats.url());
  const std::string first = R"({"side":"buy","qty":100,"symbol":"EURUSD","clordid":"U-1"})";
  ASSERT_EQ(c.request("fix.req.RUZU1.order", first), (nlohmann::json{{"ok", true}, {"id", "U-1"}}));
  ASSERT_FALSE(reportsUntilFinal(c, "U-1").empty());
  const std::string others[] = {
      R"({"side":"sell","qty":999,"symbol":"GBPUSD","clordid":"U-1"})",
      R"({"side":"buy","qty":101,"symbol":"EURUSD","clordid":"U-1"})",
      R"({"side":"buy","qty":100,"symbol":"EURUSD","price":1.5,"clordid":"U-1"})",
      R"({"side":"buy","qty":100,"symbol":"EURUSD","tif":"gtc","clordid":"U-1"})",
  };
  for (const std::string& other : others) {
    const auto reply = c.request("fix.req.RUZU1.order", other);
    EXPECT_EQ(reply, (nlohmann::json{{"ok", false},
                                     {"error", "ClOrdID U-1 was used for a different order"},
                                     {"retry", false}}))
        << other;
  }
  EXPECT_EQ(c.request("fix.req.RUZU1.order", first), (nlohmann::json{{"ok", true}, {"id", "U-1"}}));
  const auto reports = c.read(
      "fix.evt.RUZU1.exec", [](const auto&) { return false; }, std::chrono::seconds(1));
  int news = 0;
  for (const auto& r : reports) news += r.value("execType", "") == "NEW";
  EXPECT_EQ(news, 1);
  stopBridge();
}

// The status on FIX_STATUS is published again while the session is logged
// on (at least once a heartbeat interval, here 1 s), with the numbers and
// the time of the last message received as they are by then.
TEST_F(FixBridgeTest, TheStatusNumbersMoveWhileLoggedOn) {
  const std::string file = dir.file("sessions.toml");
  writeFile(file,
            "[[session]]\nid = \"RUZU1\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(simPort) +
                "\nsender_comp_id = \"RUZU1\"\ntarget_comp_id = \"RUZU\"\n"
                "username = \"RUZU1\"\nheartbeat_interval = 1\n");
  startBridge({{"FIX_SESSIONS_FILE", file}});
  NatsClient c(nats.url());
  const auto sub = c.subscribe("fix.status.RUZU1");
  ASSERT_TRUE(sub);
  const auto before = c.last("FIX_STATUS", "fix.status.RUZU1");
  ASSERT_EQ(before.value("status", ""), "LOGGED_IN") << before;
  ASSERT_EQ(c.request("fix.req.RUZU1.order",
                      R"({"side":"buy","qty":100,"symbol":"EURUSD","clordid":"N-1"})")["ok"],
            true);
  ASSERT_FALSE(reportsUntilFinal(c, "N-1").empty());
  // Heartbeats each second move the numbers on too; a few intervals at most.
  nlohmann::json after;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sub->next(std::chrono::seconds(3))) << "no status within 3 s";
    after = c.last("FIX_STATUS", "fix.status.RUZU1");
    if (after.value("inSeqNum", 0) > before.value("inSeqNum", 0) + 1 &&
        after.value("lastReceived", "") > before.value("lastReceived", "")) {
      break;
    }
  }
  EXPECT_EQ(after.value("status", ""), "LOGGED_IN") << after;
  EXPECT_GT(after.value("inSeqNum", 0), before.value("inSeqNum", 0) + 1) << before << after;
  EXPECT_GT(after.value("outSeqNum", 0), before.value("outSeqNum", 0)) << before << after;
  EXPECT_GT(after.value("lastReceived", ""), before.value("lastReceived", "")) << before << after;
  stopBridge();
}

// No server at the URL: the start waits and tries again for as long as
// FIX_BRIDGE_NATS_WAIT allows, then fails saying so; a stop signal ends
// the wait at once, and cleanly.
TEST_F(FixBridgeTest, TheStartWaitsForNatsAsLongAsAllowed) {
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(freeLoopbackPort());
  startBridge({{"FIX_NATS_URL", nowhere}, {"FIX_BRIDGE_NATS_WAIT", "1"}}, false);
  EXPECT_EQ(bridge->wait(kStep), 1) << bridge->output();
  EXPECT_GE(bridge->countLines("[BRIDGE] NATS not ready: cannot connect to NATS"), 1u)
      << bridge->output();
  EXPECT_NE(bridge->output().find("❌ NATS failed: cannot connect to NATS"), std::string::npos)
      << bridge->output();
  EXPECT_EQ(bridge->countLines("[FIX] Logged in"), 0u) << bridge->output();

  startBridge({{"FIX_NATS_URL", nowhere}}, false);  // for ever
  ASSERT_TRUE(bridge->waitForCount("[BRIDGE] NATS not ready", 2, kStep)) << bridge->output();
  bridge->terminate();
  EXPECT_EQ(bridge->wait(kStep), 0) << bridge->output();
  EXPECT_NE(bridge->output().find("SIGTERM received while waiting for NATS"), std::string::npos)
      << bridge->output();
}

// A server that goes away and comes back, on its port with its store: the
// bridge gets its connection back by itself and serves as before.
TEST_F(FixBridgeTest, ANatsServerRestartIsGotBack) {
  startBridge();
  nats.process().kill();
  nats.process().wait(kStep);
  ASSERT_TRUE(bridge->waitForLine("[BRIDGE] NATS connection lost", kStep)) << bridge->output();
  nats.start();
  ASSERT_TRUE(bridge->waitForLine("[BRIDGE] NATS reconnected", kStep)) << bridge->output();
  NatsClient c(nats.url());
  ASSERT_EQ(c.request("fix.req.RUZU1.order",
                      R"({"side":"buy","qty":100,"symbol":"EURUSD","clordid":"A-1"})"),
            (nlohmann::json{{"ok", true}, {"id", "A-1"}}));
  EXPECT_FALSE(reportsUntilFinal(c, "A-1").empty());
  stopBridge();
}

// Every payload of a real run, of every kind (quotes, each kind of event,
// statuses and the replies, an error among them), checked against the JSON
// Schemas in docs/schemas by a validator of its own (python3-jsonschema).
TEST_F(FixBridgeTest, EveryPayloadMatchesItsSchema) {
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  const auto all = c.subscribe("fix.>");
  ASSERT_TRUE(all);
  // RUZU1 takes the engine's TradeCaptureReportRequestAcks raw (a type the
  // gateway does not decode), and its reports bring the fields their
  // decoder did not read.
  const std::string sessions = dir.file("sessions.toml");
  std::string table;
  for (const std::string id : {"RUZU1", "RUZU2"}) {
    table += "[[session]]\nid = \"" + id +
             "\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(simPort) +
             "\nsender_comp_id = \"" + id + "\"\ntarget_comp_id = \"RUZU\"\nusername = \"" + id +
             "\"\ntrading_account = \"00000\"\n";
    if (id == "RUZU1") table += "raw_messages = [\"AQ\"]\nunread_fields = true\n";
  }
  writeFile(sessions, table);
  startBridge({{"FIX_BRIDGE_SESSIONS", "RUZU1,RUZU2"}, {"FIX_SESSIONS_FILE", sessions}});
  ASSERT_TRUE(bridge->waitForCount("[FIX] Logged in to", 2, kStep)) << bridge->output();

  std::vector<std::pair<std::string, std::string>> payloads;  // kind, JSON
  auto ask = [&](const std::string& subject, const std::string& body) {
    const auto reply = c.request(subject, body);
    EXPECT_FALSE(reply.contains("noReply")) << subject << ": " << reply;
    payloads.emplace_back("reply", reply.dump());
    return reply;
  };
  ask("fix.req.RUZU2.subscribe", R"({"symbol":"EURUSD"})");
  ask("fix.req.RUZU2.subscribe", R"({"symbol":"NOPE"})");  // a market data reject
  ask("fix.req.RUZU1.order", R"({"side":"sell","qty":100000,"symbol":"EURUSD","clordid":"V-1"})");
  ASSERT_FALSE(reportsUntilFinal(c, "V-1").empty());
  ask("fix.req.RUZU1.order",
      R"({"side":"buy","qty":100000,"symbol":"EURUSD","price":0.5,"tif":"gtc","clordid":"V-2"})");
  ask("fix.req.RUZU1.replace", R"({"orig_clordid":"V-2","qty":200000,"clordid":"V-3"})");
  ask("fix.req.RUZU1.status", R"({"clordid":"V-3"})");
  ask("fix.req.RUZU1.cancel", R"({"orig_clordid":"V-3","clordid":"V-4"})");
  ask("fix.req.RUZU1.order", R"({"side":"buy","qty":100000,"symbol":"NOPE"})");  // rejected
  ask("fix.req.RUZU1.positions", "");
  const auto trades = ask("fix.req.RUZU1.trades", "");
  ask("fix.req.RUZU1.seclist", "");
  EXPECT_EQ(ask("fix.req.RUZU1.order", "{")["retry"], false);
  // A stop order with an expiry and a field of the caller's, resting far
  // from the market, then cancelled.
  const std::string stop =
      R"({"side":"buy","qty":100000,"symbol":"EURUSD","type":"stop","stop_px":5,"tif":"gtd",)"
      R"("expire_time":"2099-01-01T00:00:00Z","fields":[{"tag":58,"value":"via bridge"}],)"
      R"("clordid":"V-5"})";
  EXPECT_EQ(ask("fix.req.RUZU1.order", stop)["ok"], true);
  EXPECT_EQ(ask("fix.req.RUZU1.order", stop)["id"], "V-5");  // the exact repeat
  // The same ClOrdID with another trigger, or other fields, is another order.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{R"("stop_px":5)", R"("stop_px":6)"},
        {"via bridge", "via another"}}) {
    std::string body = stop;
    body.replace(body.find(from), from.size(), to);
    EXPECT_EQ(c.request("fix.req.RUZU1.order", body).value("error", ""),
              "ClOrdID V-5 was used for a different order")
        << body;
  }
  const auto placed = reportOf(c, "V-5", "NEW");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->value("ordType", ""), "stop") << *placed;
  EXPECT_EQ(placed->value("stopPx", 0.0), 5) << *placed;
  // The library's refusals of the terms and of the fields are the replies.
  const struct {
    std::string body, error;
  } refusals[] = {
      {R"({"side":"buy","qty":100000,"symbol":"EURUSD","type":"stop"})",
       "a stop order needs a StopPx"},
      {R"({"side":"buy","qty":100000,"symbol":"EURUSD","fields":[{"tag":35,"value":"G"}]})", "35"},
      {R"({"side":"buy","qty":100000,"symbol":"EURUSD","fields":[{"tag":58,"value":""}]})", "58"},
  };
  for (const auto& r : refusals) {
    const auto reply = ask("fix.req.RUZU1.order", r.body);
    EXPECT_EQ(reply["retry"], false) << reply;
    EXPECT_NE(reply.value("error", "").find(r.error), std::string::npos) << r.body << reply;
  }
  // A new trigger, kept by the replace.
  EXPECT_EQ(ask("fix.req.RUZU1.replace",
                R"({"orig_clordid":"V-5","qty":100000,"stop_px":6,"clordid":"V-5R"})")["ok"],
            true);
  const auto replaced = reportOf(c, "V-5R", "REPLACED");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->value("stopPx", 0.0), 6) << *replaced;
  EXPECT_EQ(replaced->value("timeInForce", ""), "gtd") << *replaced;
  ask("fix.req.RUZU1.cancel", R"({"orig_clordid":"V-5R","clordid":"V-6"})");
  // The caller's field went out on the order.
  const auto orders = engineMessages(simDir.path(), "D");
  EXPECT_TRUE(std::any_of(orders.begin(), orders.end(), [](const std::string& m) {
    return m.find(
               "\x01"
               "11=V-5\x01") != std::string::npos &&
           m.find(
               "\x01"
               "58=via bridge\x01") != std::string::npos;
  }));
  // Any application message: numbered, and on the wire with its fields.
  const auto sent =
      ask("fix.req.RUZU1.send",
          R"({"msg_type":"g","fields":[{"tag":335,"value":"TS-1"},{"tag":263,"value":"0"}]})");
  ASSERT_EQ(sent["ok"], true) << sent;
  const int64_t seq = sent.value("msgSeqNum", int64_t{0});
  EXPECT_EQ(sent["id"], std::to_string(seq));
  EXPECT_GT(seq, 0);
  EXPECT_EQ(ask("fix.req.RUZU1.send", R"({"msg_type":"A"})")["error"],
            "session MsgType not allowed: A");
  const auto owned =
      ask("fix.req.RUZU1.send", R"({"msg_type":"U1","fields":[{"tag":34,"value":"9"}]})");
  EXPECT_EQ(owned["ok"], false);
  EXPECT_EQ(owned["retry"], false);
  EXPECT_NE(owned.value("error", "").find("34"), std::string::npos) << owned;

  // Every kind of payload, from the live subjects (requests aside).
  const std::set<std::string> kinds{"quote",    "exec",    "order",  "position", "trade",
                                    "mdreject", "seclist", "status", "msg"};
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + kStep;
  while (seen != kinds && std::chrono::steady_clock::now() < deadline) {
    const auto m = all->nextMessage(std::chrono::seconds(1));
    if (!m || m->first.starts_with("fix.req.")) continue;
    std::string kind = m->first.starts_with("fix.md.") ? "quote"
                       : m->first.starts_with("fix.status.")
                           ? "status"
                           : m->first.substr(m->first.rfind('.') + 1);
    seen.insert(kind);
    payloads.emplace_back(kind, m->second);
  }
  EXPECT_EQ(seen, kinds);
  const auto requests = engineMessages(simDir.path(), "g");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\x01"
                             "34=" +
                             std::to_string(seq) + "\x01"),
            std::string::npos);
  EXPECT_NE(requests[0].find("\x01"
                             "335=TS-1\x01"
                             "263=0\x01"),
            std::string::npos);
  // The raw answer is on FIX_EVENTS once, and answers the trades request.
  const auto raw = c.read(
      "fix.evt.RUZU1.msg", [](const auto&) { return false; }, std::chrono::seconds(1));
  ASSERT_EQ(raw.size(), 1u) << nlohmann::json(raw);
  EXPECT_EQ(raw[0]["msgType"], "AQ");
  const nlohmann::json requestID{{"tag", 568}, {"value", trades.value("id", "")}};
  const auto& rawFields = raw[0]["fields"];
  EXPECT_NE(std::find(rawFields.begin(), rawFields.end(), requestID), rawFields.end()) << raw[0];
  stopBridge();
  // The last statuses, of the stop, too.
  while (const auto m = all->nextMessage(std::chrono::milliseconds(200))) {
    if (m->first.starts_with("fix.status.")) payloads.emplace_back("status", m->second);
  }

  const PayloadCheck check = checkPayloads(payloads, dir.path());
  EXPECT_TRUE(check.ok) << check.report;
  // It read them all: "checked: exec 7, mdreject 1, ...".
  const std::string& report = check.report;
  for (const std::string& kind : kinds) {
    EXPECT_NE(report.find(" " + kind + " "), std::string::npos) << report;
  }
}

// FIX_QUOTES is kept in memory; one an earlier run made on file (whose
// storage cannot change in place) is made again, and takes quotes.
TEST_F(FixBridgeTest, AQuoteStreamOnFileIsMadeAgainInMemory) {
  NatsClient c(nats.url());
  ASSERT_TRUE(c.connected());
  const auto made = c.request(
      "$JS.API.STREAM.CREATE.FIX_QUOTES",
      R"({"name":"FIX_QUOTES","subjects":["fix.md.>"],"storage":"file","max_msgs_per_subject":1})");
  ASSERT_EQ(made.value("/config/storage"_json_pointer, std::string()), "file") << made;
  startBridge({{"FIX_BRIDGE_SESSIONS", "RUZU1,RUZU2"}});
  ASSERT_TRUE(bridge->waitForCount("[FIX] Logged in to", 2, kStep)) << bridge->output();
  EXPECT_TRUE(bridge->output().find("Stream FIX_QUOTES cannot be updated") != std::string::npos)
      << bridge->output();
  const auto info = c.request("$JS.API.STREAM.INFO.FIX_QUOTES", "");
  EXPECT_EQ(info.value("/config/storage"_json_pointer, std::string()), "memory") << info;
  ASSERT_EQ(c.request("fix.req.RUZU2.subscribe", R"({"symbol":"EURUSD"})").value("ok", false),
            true);
  const auto quotes = c.read(
      "fix.md.RUZU2.EURUSD", [](const auto& got) { return !got.empty(); }, kStep);
  ASSERT_FALSE(quotes.empty());
  EXPECT_EQ(quotes.front().value("symbol", ""), "EURUSD");
  stopBridge();
}

// The example consumer, on libnats alone: a quote of the market data
// session, then an order on the trading session followed to its fill.
TEST_F(FixBridgeTest, ExampleConsumerGetsAQuoteAndAFill) {
  startBridge({{"FIX_BRIDGE_SESSIONS", "RUZU1,RUZU2"}});
  ASSERT_TRUE(bridge->waitForCount("[FIX] Logged in to", 2, kStep)) << bridge->output();
  const std::string out = dir.file("consumer.out");
  ChildProcess consumer(FIX_TEST_BRIDGE_CONSUMER_BIN,
                        {"--url", nats.url(), "--quotes", "1", "--timeout", "10"}, {}, out);
  EXPECT_EQ(consumer.wait(std::chrono::seconds(20)), 0) << consumer.output();
  const std::string printed = readFile(out).value_or("");
  EXPECT_NE(printed.find("quote {"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"symbol\":\"EURUSD\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("report FILLED"), std::string::npos) << printed;
  stopBridge();
}

// The metric names a PromQL expression reads: what is left once strings,
// label matchers, ranges, grouping clauses, functions and operators' words
// are taken out.
std::set<std::string> metricNamesIn(std::string expr) {
  static const std::regex strings(R"re("(\\.|[^"\\])*")re");
  static const std::regex matchers(R"re(\{[^}]*\}|\[[^\]]*\])re");
  static const std::regex grouping(
      R"re(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))re");
  static const std::regex word(R"re([a-zA-Z_:][a-zA-Z0-9_:]*(\s*\()?)re");
  static const std::set<std::string> keywords = {"and", "or", "unless", "bool", "offset"};
  for (const std::regex* r : {&strings, &matchers, &grouping})
    expr = std::regex_replace(expr, *r, " ");
  std::set<std::string> names;
  for (std::sregex_iterator it(expr.begin(), expr.end(), word), end; it != end; ++it) {
    const std::string w = it->str();
    if (w.back() == '(' || keywords.contains(w)) continue;  // a function, or a word of PromQL
    if (it->position() > 0 &&
        (std::isdigit(expr[it->position() - 1]) != 0 || expr[it->position() - 1] == '.')) {
      continue;  // the exponent of a number
    }
    names.insert(w);
  }
  return names;
}

TEST(MetricNamesIn, TakesOnlyTheMetricsOfAnExpression) {
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"fix_build_info", {"fix_build_info"}},
      {R"(sum by (session, le) (rate(a_bucket{session=~"x|y",le!="1"}[5m])))", {"a_bucket"}},
      {"time() - b and b > 0", {"b"}},
      {"histogram_quantile(0.99, c) / on(queue) d", {"c", "d"}},
      {R"x(e{q="by (f)"} * 1e3)x", {"e"}},
  };
  for (const auto& [expr, names] : cases) EXPECT_EQ(metricNamesIn(expr), names) << expr;
}

// The example Grafana dashboard reads only metrics a running bridge serves:
// a real Prometheus scrapes it, every panel's expression is valid PromQL
// with series to show, and every metric it names is stored.
TEST_F(FixBridgeTest, GrafanaDashboardReadsMetricsThatExist) {
  const auto text = readFile(std::string(FIX_EXAMPLES_DIR) + "/grafana-dashboard.json");
  ASSERT_TRUE(text.has_value());
  const auto dashboard = nlohmann::json::parse(*text);
  std::vector<std::string> exprs;
  std::set<std::string> names;
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      // The dashboard's variables, as Grafana fills them in.
      std::string expr = target["expr"].get<std::string>();
      expr = std::regex_replace(expr, std::regex(R"(\$session)"), ".*");
      expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
      exprs.push_back(expr);
      names.merge(metricNamesIn(expr));
    }
  }
  for (const auto& variable : dashboard["templating"]["list"]) {
    std::smatch m;
    const std::string definition = variable.value("definition", "");
    if (std::regex_search(definition, m, std::regex(R"(label_values\((\w+))"))) {
      names.insert(m[1].str());
    }
  }
  ASSERT_GT(exprs.size(), 10u);

  const int port = freeLoopbackPort();
  startBridge({{"FIX_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  PrometheusServer prometheus(port);
  ASSERT_TRUE(prometheus.ready()) << prometheus.output();
  // Three scrapes stored, so that every rate has two samples in its range:
  // asked once a second, for a bounded time.
  for (int i = 0; i < 30; ++i) {
    const auto scrapes = prometheus.query(R"(count_over_time(up{job="fix"}[1m]) >= 3)");
    if (scrapes && !scrapes->empty()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const std::set<std::string> stored = prometheus.metricNames();
  for (const std::string& name : names) EXPECT_TRUE(stored.contains(name)) << name;
  for (const std::string& expr : exprs) {
    const auto values = prometheus.query(expr);
    ASSERT_TRUE(values.has_value()) << expr;
    EXPECT_FALSE(values->empty()) << expr;
  }
  stopBridge();
}

// A request the session's throttle has no room for is refused as one to
// retry, and an order's ClOrdID stays free for that retry; the refusals
// are counted where the dashboard reads them.
TEST_F(FixBridgeTest, AThrottledRequestIsRefusedAsRetryable) {
  const std::string file = dir.file("sessions.toml");
  writeFile(file,
            "[[session]]\nid = \"RUZU1\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(simPort) +
                "\nsender_comp_id = \"RUZU1\"\ntarget_comp_id = \"RUZU\"\n"
                "username = \"RUZU1\"\nthrottle_per_second = 1\nthrottle_burst = 1\n");
  const int port = freeLoopbackPort();
  startBridge(
      {{"FIX_SESSIONS_FILE", file}, {"FIX_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  NatsClient c(nats.url());
  // The bucket's token taken, the order finds none (unless a slow run let
  // the next token come between the two: then again, with another ClOrdID).
  int refusals = 0;
  std::string clOrdID;
  nlohmann::json order;
  for (int i = 0; i < 5 && clOrdID.empty(); ++i) {
    refusals += !c.request("fix.req.RUZU1.trades", "").value("ok", false);
    order = c.request(
        "fix.req.RUZU1.order",
        R"({"side":"buy","qty":100,"symbol":"EURUSD","clordid":"T-)" + std::to_string(i) + "\"}");
    if (!order.value("ok", true)) clOrdID = "T-" + std::to_string(i);
  }
  ASSERT_FALSE(clOrdID.empty()) << order;
  ++refusals;
  EXPECT_EQ(order["retry"], true) << order;
  EXPECT_TRUE(order.value("error", "").starts_with("throttled: session RUZU1 is at its limit"))
      << order;
  // A second later there is room, and the same ClOrdID is a new attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(c.request("fix.req.RUZU1.order",
                      R"({"side":"buy","qty":100,"symbol":"EURUSD","clordid":")" + clOrdID + "\"}"),
            (nlohmann::json{{"ok", true}, {"id", clOrdID}}));
  EXPECT_FALSE(reportsUntilFinal(c, clOrdID).empty());
  const HttpAnswer a = httpGet(port, "/metrics");
  EXPECT_NE(a.body.find("fix_throttle_refused_messages_total{session=\"RUZU1\"} " +
                        std::to_string(refusals) + "\n"),
            std::string::npos)
      << a.body;
  stopBridge();
}

// The running bridge serves /metrics: the gateway's families and its own,
// publishes by stream, acknowledgements, records awaiting theirs, and
// requests by op and outcome (an op it does not know as "other").
TEST_F(FixBridgeTest, MetricsOfTheRunningBridge) {
  const int port = freeLoopbackPort();
  startBridge({{"FIX_METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  NatsClient c(nats.url());
  ASSERT_EQ(c.request("fix.req.RUZU1.order",
                      R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":"M-1"})")["ok"],
            true);
  const size_t reports = reportsUntilFinal(c, "M-1").size();
  ASSERT_GT(reports, 0u);
  EXPECT_EQ(c.request("fix.req.RUZU1.order", "{")["ok"], false);
  EXPECT_EQ(c.request("fix.req.RUZU1.status", R"({"clordid":"nope"})")["ok"], false);
  EXPECT_EQ(c.request("fix.req.RUZU1.launch", "{}")["ok"], false);

  auto scrape = [&] { return scrapeMetrics(port); };
  const std::string s = R"(session="RUZU1")";
  const std::string events = "fix_bridge_publishes_total{" + s + R"(,stream="FIX_EVENTS"})";
  const std::string acked = "fix_bridge_acks_total{" + s + R"(,result="ok"})";
  const std::string pending = "fix_bridge_pending_records{" + s + "}";
  // The acks reach the bridge about when the stream's reader sees the
  // records: a few scrapes, bounded, until the last is in.
  std::map<std::string, double> m = scrape();
  for (int i = 0; i < 50 && (m[pending] != 0 || m[acked] < m[events]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m = scrape();
  }
  // Each report brings two records: the report and the order's state.
  EXPECT_GE(m[events], 2.0 * static_cast<double>(reports));
  EXPECT_EQ(m[acked], m[events]);
  EXPECT_EQ(m[pending], 0);
  EXPECT_EQ(m["fix_bridge_acks_total{" + s + R"(,result="error"})"], 0);
  EXPECT_GE(m["fix_bridge_publishes_total{" + s + R"(,stream="FIX_STATUS"})"], 1);
  EXPECT_EQ(m["fix_bridge_publish_failures_total{" + s + "}"], 0);
  const struct {
    std::string op, result;
    double n;
  } requests[] = {{"order", "ok", 1},  {"order", "error", 1}, {"status", "error", 1},
                  {"status", "ok", 0}, {"other", "error", 1}, {"cancel", "ok", 0}};
  for (const auto& r : requests) {
    EXPECT_EQ(m["fix_bridge_requests_total{" + s + R"(,op=")" + r.op + R"(",result=")" + r.result +
                R"("})"],
              r.n)
        << r.op << " " << r.result;
  }
  // The gateway's own families are there too.
  EXPECT_EQ(m["fix_session_status{" + s + R"(,status="LOGGED_IN"})"], 1);
  EXPECT_EQ(m["fix_bridge_nats_connected"], 1);
  // Without high availability there is no role to show.
  EXPECT_FALSE(m.contains("fix_bridge_session_active{" + s + "}"));

  // NATS gone: the gauge says so while libnats tries to reconnect.
  nats.process().kill();
  ASSERT_TRUE(bridge->waitForLine("[BRIDGE] NATS connection lost", kStep)) << bridge->output();
  EXPECT_EQ(scrape()["fix_bridge_nats_connected"], 0);
  bridge->terminate();
  (void)bridge->wait(std::chrono::seconds(20));
}

// kill -9 of the bridge while orders are being filled, again and again:
// afterwards FIX_EVENTS holds every execution report the engine sent, each
// once (by ExecID). What was not yet acknowledged at a kill is asked for
// again at the next logon; what was, the stream drops as a duplicate.
TEST_F(FixBridgeTest, KilledMidFlowEveryReportOnceAfterRestarts) {
  constexpr int kRounds = 3;
  constexpr int kOrdersPerRound = 4;
  for (int round = 0; round < kRounds; ++round) {
    startBridge();
    NatsClient c(nats.url());
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < kOrdersPerRound; ++i) {
      const std::string id = "K" + std::to_string(round) + "-" + std::to_string(i);
      const auto reply =
          c.request("fix.req.RUZU1.order",
                    R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":")" + id + R"("})");
      ASSERT_EQ(reply.value("ok", false), true) << reply;
    }
    bridge->kill();  // reports of the last orders are on their way
    bridge->wait(kStep);
  }
  // A last run, left to catch up with what the engine resends.
  startBridge();
  NatsClient c(nats.url());

  const std::set<std::string> sent = sentExecIDs();
  ASSERT_GE(sent.size(), static_cast<size_t>(kRounds * kOrdersPerRound));
  const auto stored = c.read(
      "fix.evt.RUZU1.exec", [&](const auto& got) { return got.size() >= sent.size(); }, kStep);
  expectEachOnce(sent, stored);
  stopBridge();
}

// A server that wants TLS and a user and password: the bridge connects with
// them and serves; with a wrong password it stops at once, saying why.
TEST_F(FixBridgeTest, UserPasswordAndTLS) {
  const TestPki& pki = TestPki::get();
  writeFile(dir.file("server.pem"), pki.localhost.certPem);
  writeFile(dir.file("server-key.pem"), pki.localhost.keyPem);
  NatsServer secure("tls { cert_file: \"" + dir.file("server.pem") + "\", key_file: \"" +
                    dir.file("server-key.pem") + "\" }\n" +
                    "authorization { user: bridge, password: s3cret }\n");
  const std::map<std::string, std::string> creds{
      {"FIX_NATS_URL", secure.url()}, {"FIX_NATS_USER", "bridge"}, {"FIX_NATS_CA", pki.caFile}};
  {
    auto wrong = creds;
    wrong["FIX_NATS_PASSWORD"] = "guess";
    std::map<std::string, std::string> e;
    for (const auto& [k, v] : gatewayEnv(dir.file("store"), simPort)) e[k] = v.value_or("");
    e["FIX_BRIDGE_SESSIONS"] = kSession;
    for (const auto& [k, v] : wrong) e[k] = v;
    ChildProcess refused(FIX_TEST_FIX_BRIDGE_BIN, {}, e);
    EXPECT_NE(refused.wait(kStep).value_or(0), 0);
    EXPECT_NE(refused.output().find("cannot connect to NATS"), std::string::npos)
        << refused.output();
  }
  auto right = creds;
  right["FIX_NATS_PASSWORD"] = "s3cret";
  startBridge(right);

  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetSecure(opts, true);
  natsOptions_LoadCATrustedCertificates(opts, pki.caFile.c_str());
  natsOptions_SetUserInfo(opts, "bridge", "s3cret");
  NatsClient c(secure.url(), opts);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.request("fix.req.RUZU1.seclist", "")["ok"], true);
  stopBridge();
}

// Three servers as one JetStream cluster, streams of three replicas, and the
// node that leads FIX_EVENTS killed while execution reports are on their
// way. The session keeps the production heartbeat interval: its reader
// waits out the election (up to about 10 s), which a short interval would
// not survive.
class BridgeClusterTest : public FixBridgeTest {
 protected:
  static constexpr auto kElection = std::chrono::seconds(30);

  // The node leading a stream, as the JetStream API names it; -1 when none.
  static int leaderOf(NatsClient& c, const std::string& stream) {
    const auto info = c.request("$JS.API.STREAM.INFO." + stream, "");
    return NatsCluster::index(info.value("/cluster/leader"_json_pointer, std::string()));
  }

  static nlohmann::json order(NatsClient& c, const std::string& clOrdID) {
    return c.request(
        "fix.req.RUZU1.order",
        R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":")" + clOrdID + R"("})");
  }

  void TearDown() override {
    FixBridgeTest::TearDown();
    if (!HasFailure()) return;
    for (int i = 0; i < NatsCluster::kSize; ++i) {
      std::cerr << "--- nats-server n" << i << ":\n" << cluster.node(i).process().output();
    }
  }

  NatsCluster cluster;
};

TEST_F(BridgeClusterTest, LeaderKilledNothingLostNothingTwiceSessionStaysUp) {
  // A first run makes the streams and the bucket, three replicas each.
  startBridge({{"FIX_NATS_URL", cluster.urls()}, {"FIX_BRIDGE_REPLICAS", "3"}});
  stopBridge();
  int leader = -1;
  {
    NatsClient c(cluster.node(0).url());
    ASSERT_TRUE(c.connected());
    const auto info = c.request("$JS.API.STREAM.INFO.FIX_EVENTS", "");
    EXPECT_EQ(info.value("/config/num_replicas"_json_pointer, 0), 3) << info;
    leader = leaderOf(c, "FIX_EVENTS");
    ASSERT_GE(leader, 0) << info;
  }

  // This run is connected to the leader, so its loss is the loss of the
  // bridge's connection too; it learns the other servers from the cluster.
  startBridge({{"FIX_NATS_URL", cluster.node(leader).url()}, {"FIX_BRIDGE_REPLICAS", "3"}});
  NatsClient c(cluster.node((leader + 1) % NatsCluster::kSize).url());
  ASSERT_TRUE(c.connected());
  c.setReadReplicas(3);
  std::set<std::string> led;  // what the killed node leads: each elects anew
  for (const char* stream : {"FIX_EVENTS", "FIX_STATUS", "FIX_QUOTES", "KV_FIX_ORDERS"}) {
    if (leaderOf(c, stream) == leader) led.insert(stream);
  }
  const auto elected = c.subscribe("$JS.EVENT.ADVISORY.STREAM.LEADER_ELECTED.*");
  ASSERT_TRUE(elected);

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back("C0-" + std::to_string(i));
    const auto reply = order(c, ids.back());
    ASSERT_EQ(reply.value("ok", false), true) << reply;
  }
  // The last reports are in flight.
  ASSERT_TRUE(cluster.kill(leader, kElection)) << "no new metadata leader";

  const auto deadline = std::chrono::steady_clock::now() + kElection;
  while (!led.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto subject = elected->next(std::max(left, std::chrono::milliseconds(1)));
    ASSERT_TRUE(subject) << "no new leader for " << *led.begin();
    led.erase(subject->substr(subject->rfind('.') + 1));
  }
  ASSERT_TRUE(bridge->waitForLine("[BRIDGE] NATS reconnected", kElection)) << bridge->output();

  // The bridge goes on through the other two.
  for (int i = 0; i < 5; ++i) {
    ids.push_back("C1-" + std::to_string(i));
    const auto reply = order(c, ids.back());
    ASSERT_EQ(reply.value("ok", false), true) << reply;
  }
  const auto filled = [&](const std::vector<nlohmann::json>& got) {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return std::any_of(got.begin(), got.end(), [&](const nlohmann::json& j) {
        return j.value("clOrdID", "") == id && j.value("ordStatus", "") == "FILLED";
      });
    });
  };
  const auto stored = c.read("fix.evt.RUZU1.exec", filled, kElection);
  ASSERT_TRUE(filled(stored)) << stored.size() << " reports";

  // Every execution report the engine sent is there once, by ExecID.
  expectEachOnce(sentExecIDs(), stored);

  // The session stayed logged in throughout: one logon, and that status.
  EXPECT_EQ(bridge->countLines("[FIX] Logged in to"), 1u) << bridge->output();
  EXPECT_EQ(c.last("FIX_STATUS", "fix.status.RUZU1")["status"], "LOGGED_IN");
  stopBridge();
}

// Two of the three servers lost: the bucket's stream has no leader and can
// elect none, so an order is refused with "retry":true and nothing is
// sent. Once one of them is back, the same request goes through.
TEST_F(BridgeClusterTest, WithoutALeaderAnOrderIsRefusedAsRetryable) {
  startBridge({{"FIX_NATS_URL", cluster.node(0).url()}, {"FIX_BRIDGE_REPLICAS", "3"}});
  NatsClient c(cluster.node(0).url());
  ASSERT_TRUE(c.connected());
  c.setReadReplicas(3);
  for (int i : {1, 2}) {
    cluster.node(i).process().kill();
    cluster.node(i).process().wait(kStep);
  }
  const std::string body = R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":"E-1"})";
  const auto refused = c.request("fix.req.RUZU1.order", body, kElection);
  EXPECT_EQ(refused.value("ok", true), false) << refused;
  EXPECT_NE(refused.value("error", "").find("the ClOrdID store is unavailable"), std::string::npos)
      << refused;
  EXPECT_EQ(refused.value("retry", false), true) << refused;

  cluster.node(1).start();
  nlohmann::json reply;
  // The bucket's stream elects its leader some seconds after the node is
  // back; until then the retry is refused the same way.
  const auto deadline = std::chrono::steady_clock::now() + kElection;
  do {
    reply = c.request("fix.req.RUZU1.order", body, kElection);
  } while (reply.value("retry", false) && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(reply, (nlohmann::json{{"ok", true}, {"id", "E-1"}}));
  const auto stored = c.read(
      "fix.evt.RUZU1.exec",
      [](const std::vector<nlohmann::json>& got) {
        return std::any_of(got.begin(), got.end(), [](const nlohmann::json& j) {
          return j.value("clOrdID", "") == "E-1" && j.value("ordStatus", "") == "FILLED";
        });
      },
      kElection);
  int news = 0;
  for (const auto& r : stored)
    news += r.value("clOrdID", "") == "E-1" && r.value("execType", "") == "NEW";
  EXPECT_EQ(news, 1);
  EXPECT_EQ(bridge->countLines("[FIX] Logged in to"), 1u) << bridge->output();
  stopBridge();
}

// Started with one server of three up, the bridge waits (JetStream has no
// quorum, so no metadata leader) and tries again; the other two come up
// 10 s later, and it makes its streams and serves the first order.
class BridgeClusterStartTest : public FixBridgeTest {
 protected:
  void TearDown() override {
    FixBridgeTest::TearDown();
    if (!HasFailure()) return;
    for (int i = 0; i < NatsCluster::kSize; ++i) {
      std::cerr << "--- nats-server n" << i << ":\n" << cluster.node(i).process().output();
    }
  }
  NatsCluster cluster{1};
};

TEST_F(BridgeClusterStartTest, WaitsForItsClusterThenServes) {
  startBridge({{"FIX_NATS_URL", cluster.urls()}, {"FIX_BRIDGE_REPLICAS", "3"}}, false);
  ASSERT_TRUE(bridge->waitForLine("[BRIDGE] NATS not ready", std::chrono::seconds(30)))
      << bridge->output();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_FALSE(bridge->wait(std::chrono::milliseconds(1))) << "it gave up";
  EXPECT_EQ(bridge->countLines("[BRIDGE] Running"), 0u);
  cluster.startRest();
  ASSERT_TRUE(bridge->waitForLine("[BRIDGE] Running", std::chrono::seconds(60)))
      << bridge->output();
  ASSERT_TRUE(bridge->waitForLine("[FIX] Logged in to", kStep)) << bridge->output();
  NatsClient c(cluster.node(0).url());
  ASSERT_TRUE(c.connected());
  c.setReadReplicas(3);
  ASSERT_EQ(c.request("fix.req.RUZU1.order",
                      R"({"side":"buy","qty":100000,"symbol":"EURUSD","clordid":"W-1"})"),
            (nlohmann::json{{"ok", true}, {"id", "W-1"}}));
  EXPECT_FALSE(reportsUntilFinal(c, "W-1").empty());
  stopBridge();
}

}  // namespace
}  // namespace fix::testing
