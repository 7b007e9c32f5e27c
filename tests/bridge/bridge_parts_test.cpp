// fix_bridge's parts without NATS: the escaping of subject tokens, the JSON
// of records, the message IDs, the reading of requests and of settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cmd/fix_bridge/requests.h"
#include "cmd/fix_bridge/settings.h"
#include "cmd/fix_bridge/subjects.h"
#include "support/env.h"

namespace fix::bridge {
namespace {

TEST(SubjectToken, EscapesEverythingASubjectTokenCannotHold) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"EURUSD", "EURUSD"},
      {"EUR/USD", "EUR=2FUSD"},
      {"BRK.B", "BRK=2EB"},
      {"A B", "A=20B"},
      {"*", "=2A"},
      {">", "=3E"},
      {"a=b", "a=3Db"},
      {"x_y-z", "x_y-z"},
      {"", "="},
      {"\xC3\xA9", "=C3=A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeToken(c.in), c.out) << c.in;
    for (const char ch : {'.', '*', '>', ' ', '\t'}) {
      EXPECT_EQ(escapeToken(c.in).find(ch), std::string::npos) << c.in;
    }
  }
  // Two texts never share a token.
  EXPECT_NE(escapeToken("A.B"), escapeToken("A=2EB"));
}

TEST(SubjectToken, SubjectsOfRecords) {
  MarketData q;
  q.Symbol = "BRK.B";
  EXPECT_EQ(recordSubject("RUZU1", q), "fix.md.RUZU1.BRK=2EB");
  EXPECT_EQ(recordSubject("LP.1", ExecutionReport{}), "fix.evt.LP=2E1.exec");
  EXPECT_EQ(recordSubject("X", OrderStatus{}), "fix.evt.X.order");
  EXPECT_EQ(recordSubject("X", Position{}), "fix.evt.X.position");
  EXPECT_EQ(recordSubject("X", TradeCapture{}), "fix.evt.X.trade");
  EXPECT_EQ(recordSubject("X", MarketDataReject{}), "fix.evt.X.mdreject");
  EXPECT_EQ(recordSubject("X", SecurityList{}), "fix.evt.X.seclist");
  EXPECT_EQ(statusSubject("a b"), "fix.status.a=20b");
  EXPECT_EQ(requestSubject("RUZU1", "order"), "fix.req.RUZU1.order");
}

TEST(RecordJSON, NamesAndMessageID) {
  ExecutionReport r;
  r.OrderID = "O1";
  r.LPOrderID = "E1";
  r.ClOrdID = "C1";
  r.OrdStatus = "FILLED";
  r.CumQty = 5;
  r.Text = "bad \xFF byte";
  HandedRecord h{.MsgSeqNum = 42, .Place = 1, .SendingTime = "20260101-10:00:00.000", .Item = r};
  const nlohmann::json j = recordJSON(h);
  EXPECT_EQ(j["orderID"], "O1");
  EXPECT_EQ(j["lpOrderID"], "E1");
  EXPECT_EQ(j["clOrdID"], "C1");
  EXPECT_EQ(j["ordStatus"], "FILLED");
  EXPECT_EQ(j["cumQty"], 5);
  EXPECT_EQ(j["msgSeqNum"], 42);
  EXPECT_NE(dumpJSON(j).find("bad"), std::string::npos);  // invalid UTF-8 does not throw
  EXPECT_EQ(messageID("RUZU1", h), "RUZU1:20260101-10:00:00.000:42:1");

  SecurityList l;
  l.Securities.push_back({"EURUSD", "FOR", "EUR"});
  const nlohmann::json lj = recordJSON({.Item = l});
  EXPECT_EQ(lj["securities"][0]["securityType"], "FOR");
}

TEST(Requests, ReadsEachOp) {
  auto o = parseRequest(
      "order",
      R"({"side":"sell","qty":5,"symbol":"EUR/USD","price":1.1,"tif":"ioc","account":"A","clordid":"C"})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->order.side, Side::kSell);
  EXPECT_EQ(o->order.Quantity, 5);
  EXPECT_EQ(o->order.Symbol, "EUR/USD");
  EXPECT_EQ(o->order.Price, 1.1);
  EXPECT_EQ(o->order.TIF, TimeInForce::kImmediateOrCancel);
  EXPECT_EQ(o->order.ClOrdID, "C");
  auto r = parseRequest("replace", R"({"orig_clordid":"C","qty":7,"tif":"gtc"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origClOrdID, "C");
  EXPECT_EQ(r->change.Quantity, 7);
  EXPECT_EQ(r->change.TIF, TimeInForce::kGoodTillCancel);
  EXPECT_FALSE(r->change.Price);
  EXPECT_TRUE(parseRequest("trades", ""));
  EXPECT_TRUE(parseRequest("seclist", "{}"));
  EXPECT_EQ(parseRequest("unsubscribe", R"({"symbol":"X"})")->symbol, "X");
}

TEST(Requests, RefusesBadOnes) {
  const struct {
    std::string op, body, error;
  } cases[] = {
      {"order", "{", "malformed JSON"},
      {"order", "[1]", "must be a JSON object"},
      {"fly", "{}", "unknown op \"fly\""},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","colour":"red"})",
       "unknown field \"colour\""},
      {"order", R"({"side":"buy","qty":"1","symbol":"X"})", "qty must be a number"},
      {"order", R"({"side":"buy","symbol":"X"})", "missing field \"qty\""},
      {"order", R"({"side":"hold","qty":1,"symbol":"X"})", "side must be buy or sell"},
      {"order", R"({"side":"buy","qty":1,"symbol":"X","tif":"gtd"})", "tif must be"},
      {"cancel", R"({"orig_clordid":7})", "orig_clordid must be a string"},
      {"status", "{}", "missing field \"clordid\""},
      {"trades", R"({"x":1})", "unknown field \"x\""},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.op, c.body);
    ASSERT_FALSE(r) << c.op << " " << c.body;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.body << ": " << r.error().message();
  }
}

// What the bucket keeps of an order's terms reads back as the same order.
TEST(Requests, OrderTermsReadBackAsTheyWere) {
  const NewOrder orders[] = {
      {.side = Side::kSell,
       .Quantity = 5,
       .Symbol = "EUR/USD",
       .Price = 1.1,
       .TIF = TimeInForce::kFillOrKill,
       .Account = "A"},
      {.side = Side::kBuy, .Quantity = 1e6, .Symbol = "BRK.B"},
  };
  for (const NewOrder& o : orders) {
    auto back = parseRequest("order", orderFields(o).dump());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->order.side, o.side);
    EXPECT_EQ(back->order.Quantity, o.Quantity);
    EXPECT_EQ(back->order.Symbol, o.Symbol);
    EXPECT_EQ(back->order.Price, o.Price);
    EXPECT_EQ(back->order.TIF, o.TIF);
    EXPECT_EQ(back->order.Account, o.Account);
  }
}

// The answer to the status request for an order left pending by a crash:
// any report of an order the counterparty knows means it was sent, a
// rejected one included; its "unknown order", or silence, means not.
TEST(Requests, WhatTheStatusAnswerSaysOfAPendingOrder) {
  const struct {
    const char* name;
    std::optional<nlohmann::json> report;
    std::optional<std::string> why;
  } cases[] = {
      {"no report", std::nullopt, "the counterparty did not report it within 7s"},
      {"unknown order",
       nlohmann::json{
           {"ordStatus", "REJECTED"}, {"orderID", "NONE"}, {"text", "Unknown order: P-1"}},
       "the counterparty does not know it (Unknown order: P-1)"},
      {"unknown, no OrderID", nlohmann::json{{"ordStatus", "REJECTED"}},
       "the counterparty does not know it ()"},
      {"resting", nlohmann::json{{"ordStatus", "NEW"}, {"orderID", "O1"}}, std::nullopt},
      {"filled", nlohmann::json{{"ordStatus", "FILLED"}, {"orderID", "O1"}}, std::nullopt},
      {"rejected on its terms", nlohmann::json{{"ordStatus", "REJECTED"}, {"orderID", "O2"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whyNotSent(c.report ? &*c.report : nullptr, std::chrono::seconds(7)), c.why)
        << c.name;
  }
}

TEST(Settings, EnvironmentWinsOverTheTable) {
  testing::TempDir dir;
  const std::string file = dir.file("sessions.toml");
  std::ofstream(file) << "[bridge]\nnats_url = \"nats://a:1, nats://b:2\"\nsessions = [\"S1\"]\n"
                         "replicas = 3\nevents_max_age = 3600\nnats_user = \"u\"\n"
                         "nats_password_env = \"PW\"\npending_wait = 30\n";
  std::map<std::string, std::string> env{{"FIX_SESSIONS_FILE", file}, {"PW", "secret"}};
  auto lookup = [&](const char* k) -> const char* {
    auto it = env.find(k);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto s = loadSettings(lookup);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->natsURLs, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_EQ(s->sessions, std::vector<std::string>{"S1"});
  EXPECT_EQ(s->replicas, 3);
  EXPECT_EQ(s->password, "secret");
  EXPECT_EQ(duplicateWindow(*s), std::chrono::hours(1));  // clamped to MaxAge
  EXPECT_EQ(s->ordersTTL, std::chrono::hours(24 * 7));
  EXPECT_EQ(s->pendingWait, std::chrono::seconds(30));
  EXPECT_FALSE(s->ha);
  EXPECT_TRUE(s->instance.ends_with("-" + std::to_string(getpid()))) << s->instance;

  env["FIX_BRIDGE_HA"] = "true";
  env["FIX_BRIDGE_INSTANCE"] = "east-1";
  env["FIX_BRIDGE_SESSIONS"] = "A,B";
  env["FIX_BRIDGE_REPLICAS"] = "1";
  env["FIX_NATS_URL"] = "nats://c:3";
  env["FIX_BRIDGE_PENDING_WAIT"] = "2";
  s = loadSettings(lookup);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sessions, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s->replicas, 1);
  EXPECT_EQ(s->natsURLs, std::vector<std::string>{"nats://c:3"});
  EXPECT_EQ(duplicateWindow(*s), std::chrono::hours(1));
  EXPECT_EQ(s->pendingWait, std::chrono::seconds(2));
  EXPECT_TRUE(s->ha);
  EXPECT_EQ(s->instance, "east-1");
}

TEST(Settings, Errors) {
  const struct {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{}, "FIX_BRIDGE_SESSIONS is required"},
      {{{"FIX_BRIDGE_SESSIONS", "a/b"}}, "is not a session ID"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_REPLICAS", "0"}}, "FIX_BRIDGE_REPLICAS must be"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_EVENTS_MAX_AGE", "7d"}},
       "FIX_BRIDGE_EVENTS_MAX_AGE must be"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_PENDING_WAIT", "0"}},
       "FIX_BRIDGE_PENDING_WAIT must be a whole number from 1 to 3600"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_NATS_PASSWORD", "p"}}, "needs FIX_NATS_USER"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_HA", "yes"}},
       "FIX_BRIDGE_HA must be true or false"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_BRIDGE_LEASE_TTL", "4"}},
       "FIX_BRIDGE_LEASE_TTL must be a whole number from 5 to 3600"},
      {{{"FIX_BRIDGE_SESSIONS", "A"}, {"FIX_NATS_USER", "u"}, {"FIX_NATS_CREDS", "f"}}, "not both"},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* k) -> const char* {
      auto it = c.env.find(k);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto s = loadSettings(lookup);
    ASSERT_FALSE(s) << c.error;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace fix::bridge
