// fix_order, the program, against lp_simulator run as a child process: its
// exit statuses, its report lines on standard output, its logout once the
// order is final, and arguments refused before anything is built or
// connected. Each test that traded ends by reading the engine's logs: it
// rejected nothing fix_order sent.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>

#include "fix/codec/message.h"
#include "support/counterparty.h"
#include "support/engine_fixture.h"
#include "support/env.h"
#include "support/loopback.h"
#include "support/process.h"

namespace fix::testing {
namespace {

// A run of fix_order that should end by itself: its own time-out (20 s, or
// less where a test sets one) comes first.
constexpr auto kRunLimit = std::chrono::seconds(25);

// The value of `key` in a report line ("ClOrdID=X OrdStatus=NEW ... Text=a b"):
// up to the next blank, or to the end of the line for Text. Empty when the
// key is missing.
std::string field(const std::string& line, const std::string& key) {
  const std::string want = key + "=";
  size_t at = 0;
  if (line.starts_with(want)) {
    at = want.size();
  } else if (at = line.find(" " + want); at != std::string::npos) {
    at += want.size() + 1;
  } else {
    return "";
  }
  if (key == "Text") return line.substr(at);
  return line.substr(at, line.find(' ', at) - at);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct OrderRun {
  std::optional<int> status;  // none: still running at the limit, or killed
  std::vector<std::string> reports;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

class FixOrderTest : public ::testing::Test {
 protected:
  // Starts the engine on a free port, prices standing still.
  void startEngine(std::vector<std::string> args = {}) {
    simPort = freeLoopbackPort();
    std::vector<std::string> all = {
        "--port", std::to_string(simPort), "--dir", simDir.path(), "--rate", "0"};
    all.insert(all.end(), args.begin(), args.end());
    sim = std::make_unique<ChildProcess>(FIX_TEST_LP_SIMULATOR_BIN, all);
    ASSERT_TRUE(sim->waitForLine("lp_simulator listening on port", kEngineStep)) << sim->output();
  }

  std::map<std::string, std::string> env(int port) {
    std::map<std::string, std::string> e;
    for (const auto& [k, v] : gatewayEnv(storeDir(), port)) e[k] = v.value_or("");
    return e;
  }
  std::string storeDir() const { return dir.file("store"); }

  // Runs fix_order to its end against the engine (or `port`).
  OrderRun run(const std::vector<std::string>& args,
               std::map<std::string, std::string> extraEnv = {}, int port = 0) {
    std::map<std::string, std::string> e = env(port ? port : simPort);
    for (const auto& [k, v] : extraEnv) e[k] = v;
    const std::string out = dir.file("stdout-" + std::to_string(++runs));
    const auto start = std::chrono::steady_clock::now();
    ChildProcess p(FIX_TEST_FIX_ORDER_BIN, args, e, out);
    OrderRun r;
    r.status = p.wait(kRunLimit);
    r.took = std::chrono::steady_clock::now() - start;
    r.err = p.output();
    r.reports = lines(readFile(out).value_or(""));
    if (HasFailure()) std::cerr << "--- fix_order " << runs << ":\n" << r.err;
    return r;
  }

  // The engine rejected nothing that was sent to it.
  void TearDown() override {
    if (!sim || engineMayReject) return;
    const auto [events, messages] = expectEngineRejectedNothing(*sim, simDir.path());
    if (HasFailure()) {
      std::cerr << "--- lp_simulator:\n"
                << sim->output() << "--- engine events:\n"
                << events << "--- engine messages:\n"
                << messages;
    }
  }

  TempDir dir;
  TempDir simDir;
  int simPort = 0;
  std::unique_ptr<ChildProcess> sim;
  int runs = 0;
  bool engineMayReject = false;
};

// Filled orders: the order's reports on standard output, NEW then FILLED,
// exit status 0, and a Logout the engine saw. The runs share the store, as
// one desk running the command again and again: each has a ClOrdID of its
// own and the numbers go on from run to run.
TEST_F(FixOrderTest, FilledOrdersExitZero) {
  startEngine();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string qty, account;
    bool buy;
    double worstPx;  // a buy fills at or below it, a sell at or above it
  };
  const Case cases[] = {
      {"market buy",
       {"--side", "buy", "--qty", "1000000", "--symbol", "EURUSD"},
       "1000000",
       "00000",
       true,
       2.0},
      {"limit buy above the ask",
       {"--side", "buy", "--qty", "500000", "--symbol", "EURUSD", "--price", "1.2", "--tif", "gtc"},
       "500000",
       "00000",
       true,
       1.2},
      {"market sell on an account",
       {"--side=sell", "--qty=250000", "--symbol=USDJPY", "--account=ACC-7", "--session=RUZU1"},
       "250000",
       "ACC-7",
       false,
       100.0},
  };
  std::set<std::string> clOrdIDs;
  size_t logouts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderRun r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.reports.size(), 2u) << r.err;
    const std::string& ack = r.reports[0];
    const std::string& fill = r.reports[1];
    EXPECT_EQ(field(ack, "ExecType"), "NEW") << ack;
    EXPECT_EQ(field(ack, "OrdStatus"), "NEW") << ack;
    EXPECT_EQ(field(ack, "LeavesQty"), c.qty) << ack;
    EXPECT_EQ(field(fill, "ExecType"), "FILLED") << fill;
    EXPECT_EQ(field(fill, "OrdStatus"), "FILLED") << fill;
    EXPECT_EQ(field(fill, "OrderQty"), c.qty) << fill;
    EXPECT_EQ(field(fill, "CumQty"), c.qty) << fill;
    EXPECT_EQ(field(fill, "LastQty"), c.qty) << fill;
    EXPECT_EQ(field(fill, "LeavesQty"), "0") << fill;
    const double px = std::stod(field(fill, "LastPx"));
    EXPECT_GT(px, 0) << fill;
    EXPECT_EQ(field(fill, "AvgPx"), field(fill, "LastPx")) << fill;
    if (c.buy) {
      EXPECT_LE(px, c.worstPx) << fill;
    } else {
      EXPECT_GE(px, c.worstPx) << fill;
    }
    const std::string id = field(ack, "ClOrdID");
    EXPECT_FALSE(id.empty()) << ack;
    EXPECT_EQ(field(fill, "ClOrdID"), id) << fill;
    EXPECT_TRUE(clOrdIDs.insert(id).second) << "ClOrdID used again: " << id;
    EXPECT_NE(r.err.find("✅ Order " + id + " filled: " + c.qty), std::string::npos) << r.err;
    // The order went out with its account and came back filled; then the
    // session was logged out.
    const auto orders = engineMessages(simDir.path(), "D");
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(extractTag(orders.back(), "11"), id);
    EXPECT_EQ(extractTag(orders.back(), "1"), c.account);
    EXPECT_TRUE(sim->waitForCount("[LP] Logout RUZU1: session ended", ++logouts, kEngineStep))
        << sim->output();
    EXPECT_EQ(r.err.find("[FIX] Sent Logout to"), r.err.rfind("[FIX] Sent Logout to")) << r.err;
    // Of the built-in table's sessions, only the order's is built and logged.
    EXPECT_NE(r.err.find("sequence numbers for RUZU1"), std::string::npos) << r.err;
    for (const char* other : {"LMAX", "RUZU2"}) {
      EXPECT_EQ(r.err.find(other), std::string::npos) << other << "\n" << r.err;
    }
  }
}

// A stop-limit whose stop the ask has passed (EURUSD trades around 1.085):
// acknowledged, triggered and filled, each report echoing what the order
// carried, which went out as given.
TEST_F(FixOrderTest, AStopIsTriggeredAndFilledWithItsInstructionsEchoed) {
  startEngine();
  const OrderRun r = run({"--side",
                          "buy",
                          "--qty",
                          "250000",
                          "--symbol",
                          "EURUSD",
                          "--stop-px",
                          "1.0",
                          "--price",
                          "2",
                          "--tif",
                          "gtd",
                          "--expire-date",
                          "20991231",
                          "--max-floor",
                          "50000",
                          "--ex-destination",
                          "XLON",
                          "--security-id",
                          "EURUSD.SPOT",
                          "--security-id-source",
                          "8"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.reports.size(), 3u) << r.err;
  EXPECT_EQ(field(r.reports[0], "ExecType"), "NEW") << r.reports[0];
  EXPECT_EQ(field(r.reports[1], "ExecType"), "L") << r.reports[1];
  EXPECT_EQ(field(r.reports[1], "Text").rfind("Triggered: ask ", 0), 0u) << r.reports[1];
  EXPECT_EQ(field(r.reports[2], "ExecType"), "FILLED") << r.reports[2];
  for (const std::string& line : r.reports) {
    for (const auto& [name, value] : {std::pair{"StopPx", "1"},
                                      {"MaxFloor", "50000"},
                                      {"ExpireDate", "20991231"},
                                      {"ExDestination", "XLON"},
                                      {"SecurityID", "EURUSD.SPOT"},
                                      {"SecurityIDSource", "8"}}) {
      EXPECT_EQ(field(line, name), value) << line;
    }
  }
  const auto orders = engineMessages(simDir.path(), "D");
  ASSERT_FALSE(orders.empty());
  EXPECT_EQ(extractTag(orders.back(), "40"), "4");
  EXPECT_EQ(extractTag(orders.back(), "99"), "1");
  EXPECT_EQ(extractTag(orders.back(), "59"), "6");
}

// Orders that end without a fill: exit status 2, with the engine's text.
TEST_F(FixOrderTest, RejectedOrCanceledOrdersExitTwo) {
  startEngine();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> reports;  // ExecType, OrdStatus
    std::string text;                                          // of the last report
  };
  const Case cases[] = {
      {"unknown symbol",
       {"--side", "buy", "--qty", "1000", "--symbol", "XYZ"},
       {{"REJECTED", "REJECTED"}},
       "Unknown symbol: XYZ"},
      {"IOC that cannot fill",
       {"--side", "buy", "--qty", "1000", "--symbol", "EURUSD", "--price", "0.5", "--tif", "ioc"},
       {{"NEW", "NEW"}, {"CANCELED", "CANCELED"}},
       ""},
      {"FOK that cannot fill",
       {"--side", "sell", "--qty", "1000", "--symbol", "EURUSD", "--price", "5", "--tif", "fok"},
       {{"NEW", "NEW"}, {"CANCELED", "CANCELED"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderRun r = run(c.args);
    ASSERT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(r.reports.size(), c.reports.size()) << r.err;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      EXPECT_EQ(field(r.reports[i], "ExecType"), c.reports[i].first) << r.reports[i];
      EXPECT_EQ(field(r.reports[i], "OrdStatus"), c.reports[i].second) << r.reports[i];
    }
    const std::string& last = r.reports.back();
    EXPECT_EQ(field(last, "CumQty"), "0") << last;
    if (!c.text.empty()) {
      EXPECT_EQ(field(last, "Text"), c.text) << last;
    }
    EXPECT_FALSE(field(last, "Text").empty()) << "the engine says why: " << last;
    EXPECT_NE(r.err.find("❌ Order " + field(last, "ClOrdID") + " " + c.reports.back().second +
                         ": " + field(last, "Text")),
              std::string::npos)
        << r.err;
  }
}

// Each bad argument is refused with a clear line on standard error, exit
// status 1, before the gateway is even built: no store directory, nothing
// reaching the engine.
TEST_F(FixOrderTest, BadArgumentsExitOneBeforeConnecting) {
  startEngine();
  const std::vector<std::string> base = {"--side", "buy", "--qty", "1000", "--symbol", "EURUSD"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "--side is required"},
      {{"--side", "buy", "--qty", "1000"}, "--symbol is required"},
      {{"--side", "buy", "--symbol", "EURUSD"}, "--qty is required"},
      {with({"--colour", "red"}), "unknown option \"--colour\""},
      {with({"-v"}), "unknown option \"-v\""},
      {with({"now"}), "unexpected argument \"now\""},
      {with({"--price"}), "--price needs a value"},
      {with({"--side", "sell"}), "--side is given twice"},
      {{"--side", "hold", "--qty", "1", "--symbol", "EURUSD"},
       "--side must be buy or sell, not \"hold\""},
      {with({"--tif", "week"}), "--tif must be day, gtc, ioc, fok or gtd, not \"week\""},
      {with({"--type", "iceberg"}),
       "--type must be market, limit, stop or stop-limit, not \"iceberg\""},
      {with({"--stop-px", "0"}), "--stop-px must be a number above 0, not \"0\""},
      {with({"--max-floor", "-1"}), "--max-floor must be a number above 0"},
      {with({"--tif", "gtd", "--expire-time", "20270105 16:00:00"}),
       "--expire-time must be a UTC time YYYYMMDD-HH:MM:SS or YYYYMMDD-HH:MM:SS.sss, not"},
      {with({"--tif", "gtd", "--expire-time", "20270230-16:00:00"}),
       "--expire-time must be a UTC time"},
      {with({"--ex-destination", "X=1"}), "--ex-destination: invalid ex-destination: X=1 (SOH"},
      // The order as a whole, in the gateway's words.
      {with({"--type", "stop-limit", "--price", "1.1"}), "a stop-limit order needs a StopPx"},
      {with({"--type", "limit"}), "a limit order needs a price"},
      {with({"--tif", "gtd"}), "a good-till-date order needs an ExpireTime or an ExpireDate"},
      {with({"--expire-date", "20270105"}),
       "an ExpireTime or ExpireDate is for good-till-date orders only"},
      {with({"--max-floor", "2000"}), "MaxFloor 2000 is above the order quantity 1000"},
      {with({"--security-id", "EU0009652759"}),
       "SecurityID and SecurityIDSource go together: give both or neither"},
      {with({"--currency", "euro"}), "invalid Currency: \"euro\" (three capital letters"},
      {{"--side", "buy", "--qty", "0", "--symbol", "EURUSD"},
       "--qty must be a number above 0, not \"0\""},
      {{"--side", "buy", "--qty", "-5", "--symbol", "EURUSD"}, "--qty must be a number above 0"},
      {{"--side", "buy", "--qty", "nan", "--symbol", "EURUSD"}, "--qty must be a number above 0"},
      {{"--side", "buy", "--qty", "inf", "--symbol", "EURUSD"}, "--qty must be a number above 0"},
      {{"--side", "buy", "--qty", "1e400", "--symbol", "EURUSD"}, "--qty must be a number above 0"},
      {{"--side", "buy", "--qty", "12abc", "--symbol", "EURUSD"}, "--qty must be a number above 0"},
      {{"--side", "buy", "--qty", " 12", "--symbol", "EURUSD"}, "--qty must be a number above 0"},
      {{"--side", "buy", "--qty=", "--symbol", "EURUSD"}, "--qty must be a number above 0"},
      {with({"--price", "0"}), "--price must be a number above 0, not \"0\""},
      {with({"--price", "-1.5"}), "--price must be a number above 0"},
      {with({"--price", "NaN"}), "--price must be a number above 0"},
      {with({"--price", "1.2.3"}), "--price must be a number above 0"},
      {with({"--timeout", "0"}), "--timeout must be a number of seconds above 0"},
      {with({"--timeout", "-1"}), "--timeout must be a number of seconds above 0"},
      {with({"--timeout", "soon"}), "--timeout must be a number of seconds above 0"},
      {with({"--timeout", "1e9"}), "--timeout must be a number of seconds above 0 and at most"},
      {{"--side", "buy", "--qty", "1", "--symbol", "EUR=USD"},
       "--symbol: invalid symbol: EUR=USD (SOH, '=' and control bytes are not allowed)"},
      {{"--side", "buy", "--qty", "1", "--symbol", "EUR\x01USD"},
       "--symbol: invalid symbol: EUR\\x01USD (SOH"},
      {{"--side", "buy", "--qty", "1", "--symbol", "EUR\nUSD"},
       "--symbol: invalid symbol: EUR\\x0AUSD (SOH"},
      {{"--side", "buy", "--qty", "1", "--symbol", ""}, "--symbol needs a value"},
      {with({"--account", "A=B"}), "--account: invalid account: A=B (SOH"},
      {with({"--account", "A\tB"}), "--account: invalid account: A\\x09B (SOH"},
      {with({"--account", "A\x7F"}), "--account: invalid account: A\\x7F (SOH"},
      {with({"--session", "RU ZU1"}), "--session must be a session ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const OrderRun r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fix_order: " + c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'fix_order --help'."), std::string::npos) << r.err;
    EXPECT_TRUE(r.reports.empty());
    EXPECT_EQ(r.err.find("[FIX]"), std::string::npos) << r.err;
  }
  EXPECT_EQ(permissionBits(storeDir()), -1) << "the gateway was built";
  EXPECT_EQ(sim->output().find("Logon"), std::string::npos) << sim->output();
  EXPECT_EQ(engineLog(simDir.path(), "messages"), "");
}

// A session that cannot be used ends the run with status 1 at once, not at
// the time-out: an unknown session, a broken configuration (a metrics
// address too), nobody listening, a refused logon.
TEST_F(FixOrderTest, SessionFailuresExitOne) {
  startEngine({"--password", "s3cret"});
  engineMayReject = true;  // the refused logon
  const std::vector<std::string> order = {"--side",   "buy",    "--qty",     "1000",
                                          "--symbol", "EURUSD", "--timeout", "20"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), order.begin(), order.end());
    return more;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int port;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"unknown session",
       with({"--session", "NOPE"}),
       {},
       simPort,
       {"❌ Connection failed: session not found: NOPE"}},
      {"bad configuration",
       order,
       {{"FIX_RECONNECT_INTERVAL", "10m"}},
       simPort,
       {"❌ Configuration failed: FIX_RECONNECT_INTERVAL must be a whole number"}},
      {"metrics address it cannot serve",
       order,
       {{"FIX_METRICS_ADDR", "127.0.0.1:http"}},
       simPort,
       {"❌ Configuration failed: FIX_METRICS_ADDR: metrics address \"127.0.0.1:http\": the port "
        "must be from 0 to 65535"}},
      {"nobody listening",
       order,
       {},
       freeLoopbackPort(),
       {"[FIX] Failed to connect to RUZU Trading Account: dial tcp", "❌ Not logged in to RUZU1"}},
      {"logon refused",
       order,
       {},
       simPort,
       {"[FIX] Logon failed for RUZU Trading Account", "❌ Not logged in to RUZU1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderRun r = run(c.args, c.env, c.port);
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.took, std::chrono::seconds(10));
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_TRUE(r.reports.empty());
    EXPECT_EQ(r.err.find("NewOrderSingle"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(engineMessages(simDir.path(), "D").empty());
  EXPECT_EQ(sim->output().find("accepted"), std::string::npos) << sim->output();
}

// --timeout bounds the whole run: a limit order that rests (prices stand
// still) ends it with status 1 after its acknowledgement, logged out; a
// counterparty that never answers the logon ends it the same way.
TEST_F(FixOrderTest, TimeOutExitsOne) {
  startEngine();
  {
    const OrderRun r = run({"--side", "buy", "--qty", "1000", "--symbol", "EURUSD", "--price",
                            "0.5", "--timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(r.took, std::chrono::seconds(1));
    EXPECT_LT(r.took, std::chrono::seconds(5));
    ASSERT_EQ(r.reports.size(), 1u) << r.err;
    EXPECT_EQ(field(r.reports[0], "OrdStatus"), "NEW");
    EXPECT_NE(r.err.find("⏱️  Timed out after 1s: order " + field(r.reports[0], "ClOrdID") +
                         " is still NEW"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(sim->waitForCount("[LP] Logout RUZU1: session ended", 1, kEngineStep))
        << sim->output();
  }
  {
    // Listening, so the connection is made, but never reading.
    Counterparty silent("RUZU", "RUZU1");
    const OrderRun r =
        run({"--side", "buy", "--qty", "1000", "--symbol", "EURUSD", "--timeout", "0.5"}, {},
            silent.port());
    ASSERT_TRUE(silent.accept(std::chrono::seconds(1)));
    EXPECT_TRUE(silent.readType("A", std::chrono::seconds(1)).has_value());
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.took, std::chrono::seconds(5));
    EXPECT_NE(r.err.find("⏱️  Timed out after 0.5s waiting for the logon to RUZU1"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(FixOrderTest, HelpExplainsAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const OrderRun r = run({flag}, {}, freeLoopbackPort());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string text;
    for (const std::string& line : r.reports) text += line + "\n";
    for (const char* part :
         {"Usage: fix_order [--session ID] --side buy|sell --qty N --symbol SYM [--price P]",
          "default RUZU1", "without it, a market order", "day (default), gtc, ioc, fok or gtd",
          "a stop-limit", "YYYYMMDD-HH:MM:SS[.sss] in UTC", "(default 30)", "FIX_SESSIONS_FILE",
          "Exit status:", "  0  the order was filled",
          "  2  the order was rejected, canceled or expired", "  1  a bad argument"}) {
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
  }
  EXPECT_EQ(permissionBits(storeDir()), -1) << "the gateway was built";
}

}  // namespace
}  // namespace fix::testing
