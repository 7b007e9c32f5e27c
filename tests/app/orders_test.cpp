// The trading requests against the scripted counterparty: each request's
// fields on the wire, the refusals made before a number is taken, the IDs
// the gateway makes, and the order state kept from what is sent and
// received.
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <tuple>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using namespace std::chrono_literals;

// A TransactTime in the SendingTime format.
const std::string kNow = "60=[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

// The text with "*" replaced by the request's ID.
std::string withID(std::string text, const std::string& id) {
  // Replaces the first "*" only, and returns a text without one unchanged, so expectations with a
  // fixed ID such as "11=MINE-1" go through the same path.
  if (const size_t at = text.find('*'); at != std::string::npos) text.replace(at, 1, id);
  return text;
}

// NaN compares false with every number, so a test such as `quantity <= 0` does not catch it, and
// infinity counts as positive. The requests therefore need a check for finite values besides the
// one for sign.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Having a Price is what makes this a limit order: it goes out as 40=2 with a 44. Without one the
// order is sent as a market order, 40=1, and has no 44.
NewOrder limitBuy() {
  return NewOrder{.side = Side::kBuy, .Quantity = 1000000, .Symbol = "EURUSD", .Price = 1.0851};
}

class OrdersTest : public DecoderFixture {
 protected:
  void SetUp() override {
    DecoderFixture::SetUp();
    ASSERT_TRUE(attachPeer());
    s->setOutSeqNumForTest(1);  // the Logon took number 1
  }

  // Sends an order and answers it with a NEW report; returns its ClOrdID.
  std::string restingOrder(NewOrder order = limitBuy()) {
    auto id = gw->SendOrder("RUZU2", order);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    EXPECT_TRUE(peer.read().has_value());
    gw->handleExecutionReport(
        direct, *s,
        MessageView(fixMsg("35=8|37=O-1|11=" + id.value_or("") +
                           "|17=E-1|150=0|39=0|1=00000|55=EURUSD|54=1|38=1000000|40=2|"
                           "44=1.0851|59=1|14=0|151=1000000|6=0|")));
    drain(gw->GetExecReports());
    drain(gw->GetOrderStatuses());
    log.clear();
    return id.value_or("");
  }
};

// Each request's fields after the header, in order; "*" stands for the
// request's own ID, `now` for any TransactTime and `today` for the UTC date.
TEST_F(OrdersTest, EachRequestCarriesItsFieldsInOrder) {
  const std::string resting = restingOrder();
  struct Case {
    const char* name;
    std::function<Result<std::string>()> send;
    const char* msgType;
    std::vector<std::string> fields;
    const char* line;  // the log line, "*" for the ID
  };
  const std::string now = kNow;
  const std::string today = "715=" + sendingTimeNow().substr(0, 8);
  const std::vector<Case> cases = {
      {"market order",
       [&] {
         return gw->SendOrder("RUZU2", NewOrder{.side = Side::kSell,
                                                .Quantity = 0.00001,
                                                .Symbol = "BTCUSD",
                                                .TIF = TimeInForce::kImmediateOrCancel});
       },
       "D",
       {"11=*", "1=00000", "55=BTCUSD", "54=2", now, "38=0.00001", "40=1", "59=3"},
       "Sent NewOrderSingle to RUZU Market Data Feed: ClOrdID=*, Side=SELL, Qty=0.00001, "
       "Symbol=BTCUSD, OrdType=MARKET, TIF=IOC, Account=00000, SeqNum=3"},
      {"limit order with its own ClOrdID and account",
       [&] {
         return gw->SendOrder("RUZU2", NewOrder{.side = Side::kBuy,
                                                .Quantity = 25000000,
                                                .Symbol = "USDJPY",
                                                .Price = 150.125,
                                                .TIF = TimeInForce::kFillOrKill,
                                                .Account = "ACC-9",
                                                .ClOrdID = "MINE-1"});
       },
       "D",
       {"11=MINE-1", "1=ACC-9", "55=USDJPY", "54=1", now, "38=25000000", "40=2", "44=150.125",
        "59=4"},
       "Sent NewOrderSingle to RUZU Market Data Feed: ClOrdID=MINE-1, Side=BUY, Qty=25000000, "
       "Symbol=USDJPY, OrdType=LIMIT, Price=150.125, TIF=FOK, Account=ACC-9, SeqNum=3"},
      {"cancel",
       [&] { return gw->CancelOrder("RUZU2", resting); },
       "F",
       {"41=" + resting, "11=*", "1=00000", "55=EURUSD", "54=1", now, "38=1000000"},
       "Sent OrderCancelRequest to RUZU Market Data Feed: ClOrdID=*, OrigClOrdID=RUZU2-"},
      {"replace keeping the price and time in force",
       [&] { return gw->ReplaceOrder("RUZU2", resting, OrderChange{.Quantity = 500000}); },
       "G",
       {"41=" + resting, "11=*", "1=00000", "55=EURUSD", "54=1", now, "38=500000", "40=2",
        "44=1.0851", "59=1"},
       "Sent OrderCancelReplaceRequest to RUZU Market Data Feed: ClOrdID=*, OrigClOrdID=RUZU2-"},
      {"replace with a new price and time in force",
       [&] {
         return gw->ReplaceOrder(
             "RUZU2", resting,
             OrderChange{
                 .Quantity = 2000000, .Price = 1.08, .TIF = TimeInForce::kDay, .ClOrdID = "R-2"});
       },
       "G",
       {"41=" + resting, "11=R-2", "1=00000", "55=EURUSD", "54=1", now, "38=2000000", "40=2",
        "44=1.08", "59=0"},
       "Sent OrderCancelReplaceRequest to RUZU Market Data Feed: ClOrdID=R-2, OrigClOrdID=RUZU2-"},
      {"order status",
       [&] { return gw->RequestOrderStatus("RUZU2", resting); },
       "H",
       {"11=" + resting, "37=O-1", "55=EURUSD", "54=1"},
       "Sent OrderStatusRequest to RUZU Market Data Feed: ClOrdID=*, OrderID=O-1, Symbol=EURUSD, "
       "Side=BUY, SeqNum=3"},
      {"positions",
       [&] { return gw->RequestPositions("RUZU2"); },
       "AN",
       {"710=*", "724=0", "1=00000", "581=1", today, now},
       "Sent RequestForPositions to RUZU Market Data Feed: PosReqID=*, Account=00000, SeqNum=3"},
      {"trade capture",
       [&] { return gw->RequestTradeCaptureReports("RUZU2"); },
       "AD",
       {"568=*", "569=0", "263=0"},
       "Sent TradeCaptureReportRequest to RUZU Market Data Feed: TradeRequestID=*, SeqNum=3"},
      {"security list",
       [&] { return gw->RequestSecurityList("RUZU2"); },
       "x",
       {"320=*", "559=4"},
       "Sent SecurityListRequest to RUZU Market Data Feed: SecurityReqID=*, SeqNum=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s->setOutSeqNumForTest(2);
    log.clear();
    auto id = c.send();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    const std::string wire = peer.read().value_or("");
    EXPECT_EQ(extractTag(wire, "35"), c.msgType);
    EXPECT_EQ(extractTag(wire, "34"), "3");
    EXPECT_EQ(s->outbound().stored(3), wire);  // kept for resending
    const auto got = bodyFields(wire);
    ASSERT_EQ(got.size(), c.fields.size()) << formatFIXMessage(wire);
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.fields[i] == kNow) {
        EXPECT_TRUE(std::regex_match(got[i], std::regex(kNow))) << got[i];
      } else {
        EXPECT_EQ(got[i], withID(c.fields[i], *id));
      }
    }
    const std::string line = withID(c.line, *id);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[FIX] " + line, 0), 0u) << log.lines()[0];
  }
}

TEST_F(OrdersTest, RefusalsComeBeforeANumberIsTaken) {
  const std::string resting = restingOrder();
  auto order = [](auto change) {
    NewOrder o = limitBuy();
    change(o);
    return o;
  };
  struct Case {
    std::function<Result<std::string>()> send;
    std::string error;
  };
  auto sendOrder = [&](NewOrder o) { return [this, o] { return gw->SendOrder("RUZU2", o); }; };
  const std::vector<Case> cases = {
      {sendOrder(order([](NewOrder& o) { o.Symbol = ""; })), "invalid symbol: empty"},
      {sendOrder(order([](NewOrder& o) {
         o.Symbol =
             "EUR\x01"
             "44=9";
       })),
       "invalid symbol: EUR\\x0144=9 (SOH, '=' and control bytes are not allowed)"},
      {sendOrder(order([](NewOrder& o) { o.Symbol = "EUR=USD"; })),
       "invalid symbol: EUR=USD (SOH, '=' and control bytes are not allowed)"},
      {sendOrder(order([](NewOrder& o) { o.Symbol = "EUR\nUSD"; })),
       "invalid symbol: EUR\\x0AUSD (SOH, '=' and control bytes are not allowed)"},
      {sendOrder(order([](NewOrder& o) { o.Symbol = "EUR\x7fUSD"; })),
       "invalid symbol: EUR\\x7FUSD (SOH, '=' and control bytes are not allowed)"},
      {sendOrder(order([](NewOrder& o) {
         o.Account =
             "A\x01"
             "1=B";
       })),
       "invalid account: A\\x011=B (SOH, '=' and control bytes are not allowed)"},
      {sendOrder(order([](NewOrder& o) { o.ClOrdID = "C\t1"; })),
       "invalid ClOrdID: C\\x091 (SOH, '=' and control bytes are not allowed)"},
      {sendOrder(order([](NewOrder& o) { o.Quantity = 0; })), "quantity must be positive: 0"},
      {sendOrder(order([](NewOrder& o) { o.Quantity = -1; })), "quantity must be positive: -1"},
      {sendOrder(order([](NewOrder& o) { o.Quantity = kNaN; })), "quantity must be finite: nan"},
      {sendOrder(order([](NewOrder& o) { o.Quantity = kInf; })), "quantity must be finite: inf"},
      {sendOrder(order([](NewOrder& o) { o.Price = kNaN; })), "price must be finite: nan"},
      {sendOrder(order([](NewOrder& o) { o.Price = -kInf; })), "price must be finite: -inf"},
      {sendOrder(order([](NewOrder& o) { o.Price = 0; })), "price must be positive: 0"},
      {sendOrder(order([](NewOrder& o) { o.side = static_cast<Side>(7); })), "invalid side: 7"},
      {sendOrder(order([&](NewOrder& o) { o.ClOrdID = resting; })),
       "duplicate ClOrdID: " + resting},
      {[&] { return gw->SendOrder("NOPE", limitBuy()); }, "session not found: NOPE"},
      {[&] { return gw->CancelOrder("RUZU2", "UNKNOWN-1"); }, "unknown order: UNKNOWN-1"},
      {[&] { return gw->CancelOrder("RUZU2", resting, "X=1"); },
       "invalid ClOrdID: X=1 (SOH, '=' and control bytes are not allowed)"},
      {[&] { return gw->ReplaceOrder("RUZU2", "UNKNOWN-1", OrderChange{.Quantity = 1}); },
       "unknown order: UNKNOWN-1"},
      {[&] { return gw->ReplaceOrder("RUZU2", resting, OrderChange{.Quantity = kNaN}); },
       "quantity must be finite: nan"},
      {[&] { return gw->ReplaceOrder("RUZU2", resting, OrderChange{.Quantity = 1, .Price = 0}); },
       "price must be positive: 0"},
      {[&] { return gw->RequestOrderStatus("RUZU2", "UNKNOWN-1"); }, "unknown order: UNKNOWN-1"},
      {[&] { return gw->RequestPositions("RUZU2", "A\x02"); },
       "invalid account: A\\x02 (SOH, '=' and control bytes are not allowed)"},
      {[&] {
         return gw->SubscribeMarketData("RUZU2",
                                        "EUR\x01"
                                        "263=2");
       },
       "invalid symbol: EUR\\x01263=2 (SOH, '=' and control bytes are not allowed)"},
      {[&]() -> Result<std::string> {
         auto r = gw->UnsubscribeMarketData("RUZU2", "EURUSD");
         if (!r) return fail(r.error());
         return "";
       },
       "not subscribed: EURUSD"},
  };
  const int64_t before = s->numbers().out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto id = c.send();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_EQ(s->numbers().out, before);
  }
  EXPECT_FALSE(s->outbound().stored(before + 1).has_value());
  EXPECT_FALSE(peer.read(100ms).has_value());  // nothing reached the wire
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(gw->subscriptions().byMDReqID().empty());
}

TEST_F(OrdersTest, EveryRequestNeedsALoggedInSession) {
  const std::string resting = restingOrder();
  const std::vector<std::function<Result<std::string>()>> requests = {
      [&] { return gw->SendOrder("RUZU2", limitBuy()); },
      [&] { return gw->CancelOrder("RUZU2", resting); },
      [&] { return gw->ReplaceOrder("RUZU2", resting, OrderChange{.Quantity = 1}); },
      [&] { return gw->RequestOrderStatus("RUZU2", resting); },
      [&] { return gw->RequestPositions("RUZU2"); },
      [&] { return gw->RequestTradeCaptureReports("RUZU2"); },
      [&] { return gw->RequestSecurityList("RUZU2"); },
      [&]() -> Result<std::string> {
        auto r = gw->UnsubscribeMarketData("RUZU2", "EURUSD");
        if (!r) return fail(r.error());
        return "";
      },
  };
  auto conn = s->connectionForTest();
  for (const auto& [status, withConn, error] :
       {std::tuple{kConnected, true, "session not logged in: CONNECTED"},
        std::tuple{kDisconnected, false, "session not logged in: DISCONNECTED"},
        std::tuple{kLoggedIn, false, "connection not available"}}) {
    s->setLinkForTest(status, withConn ? conn : nullptr);
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(std::string(error) + ", request " + std::to_string(i));
      auto id = requests[i]();
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), error);
    }
  }
  EXPECT_EQ(s->numbers().out, 2);
  s->setLinkForTest(kLoggedIn, conn);
  EXPECT_FALSE(peer.read(100ms).has_value());
}

// A symbol holding SOH once added fields of the caller's choosing to the
// MarketDataRequest; now it is refused, and an empty one still goes out.
TEST_F(OrdersTest, SubscribeRefusesASymbolThatWouldAddFields) {
  auto bad = gw->SubscribeMarketData("RUZU2",
                                     "EURUSD\x01"
                                     "207=EVIL");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(s->numbers().out, 1);
  EXPECT_TRUE(gw->subscriptions().bySymbol().empty());
  EXPECT_FALSE(peer.read(100ms).has_value());
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "").has_value());
  EXPECT_TRUE(containsTag(peer.read().value_or(""), "55", ""));
}

// The ClOrdIDs of two gateways built one after the other on one store
// directory, as after a restart, never meet.
TEST_F(OrdersTest, GatewayClOrdIDsAreUniqueAcrossARestart) {
  // Order IDs and position request IDs go into one set, so a clash between the two kinds would
  // show up as well.
  std::set<std::string> ids;
  for (int run = 0; run < 2; ++run) {
    if (run > 0) {
      // The first gateway is taken down before the second is built, and the new one needs a peer
      // of its own before it can send.
      TearDown();
      makeGateway({}, Timings::production());
      ASSERT_TRUE(attachPeer());
    }
    for (int i = 0; i < 3; ++i) {
      auto id = gw->SendOrder("RUZU2", limitBuy());
      ASSERT_TRUE(id.has_value()) << id.error().message();
      // The session's name, then at least eight digits or lower-case letters, then a number with
      // no leading zero.
      EXPECT_TRUE(std::regex_match(*id, std::regex("RUZU2-[0-9a-z]{8,}-[1-9][0-9]*"))) << *id;
      // insert() returns false in `second` when the ID is already there, which points at the exact
      // request that repeated one.
      EXPECT_TRUE(ids.insert(*id).second) << *id;
      auto posReqID = gw->RequestPositions("RUZU2");
      ASSERT_TRUE(posReqID.has_value());
      EXPECT_TRUE(ids.insert(*posReqID).second) << *posReqID;
    }
  }
  // Two runs of three rounds with two IDs each.
  EXPECT_EQ(ids.size(), 12u);
}

TEST_F(OrdersTest, StateFollowsTheOrderFromSendingToItsEnd) {
  const Time before = std::chrono::system_clock::now();
  auto id = gw->SendOrder("RUZU2", limitBuy());
  ASSERT_TRUE(id.has_value());
  auto pending = gw->OrderState(*id);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->OrdStatus, "PENDING_NEW");
  EXPECT_EQ(pending->Symbol, "EURUSD");
  EXPECT_EQ(pending->Side, "1");
  EXPECT_EQ(pending->OrdType, "2");
  EXPECT_EQ(pending->Price, 1.0851);
  EXPECT_EQ(pending->OrderQty, 1000000);
  EXPECT_EQ(pending->Account, "00000");
  EXPECT_EQ(pending->SessionID, "RUZU2");
  EXPECT_GE(pending->Timestamp, before);
  EXPECT_EQ(pending->TimestampMs, unixMillis(pending->Timestamp));
  EXPECT_EQ(gw->GetOrderStatuses().size(), 0u);  // only answers fill the queue

  // A partial fill, then the rest: each report moves the state and puts it
  // on orderStatuses; fields a report lacks keep their values.
  gw->handleExecutionReport(
      direct, *s,
      MessageView(fixMsg("35=8|37=O-7|11=" + *id +
                         "|17=E-1|150=F|39=1|55=EURUSD|54=1|32=400000|31=1.085|"
                         "14=400000|151=600000|6=1.085|")));
  gw->handleExecutionReport(
      direct, *s,
      MessageView(fixMsg("35=8|37=O-7|11=" + *id +
                         "|17=E-2|150=F|39=2|32=600000|31=1.0851|14=1000000|151=0|"
                         "6=1.08506|58=done|")));
  auto got = drain(gw->GetOrderStatuses());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].OrdStatus, "PARTIALLY_FILLED");
  EXPECT_EQ(got[0].CumQty, 400000);
  EXPECT_EQ(got[1].OrdStatus, "FILLED");
  EXPECT_EQ(got[1].OrderID, "O-7");
  EXPECT_EQ(got[1].ClOrdID, *id);
  EXPECT_EQ(got[1].Symbol, "EURUSD");
  EXPECT_EQ(got[1].Price, 1.0851);  // from the order as sent
  EXPECT_EQ(got[1].CumQty, 1000000);
  EXPECT_EQ(got[1].LeavesQty, 0);
  EXPECT_EQ(got[1].AvgPx, 1.08506);
  EXPECT_EQ(got[1].Account, "00000");
  EXPECT_EQ(got[1].Text, "done");
  EXPECT_EQ(gw->OrderState(*id)->OrdStatus, "FILLED");
  auto reports = drain(gw->GetExecReports());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].OrdStatus, "FILLED");
  EXPECT_EQ(reports[1].SessionID, "RUZU2");
}

// Reports of an order the gateway did not send (another run's, say) start
// its state; a replace's and a cancel's ClOrdIDs join it.
TEST_F(OrdersTest, ReplacesAndCancelsJoinTheOrdersIDs) {
  gw->handleExecutionReport(
      direct, *s,
      MessageView(fixMsg("35=8|37=O-1|11=A|17=E-1|150=0|39=0|55=GBPUSD|54=2|38=5|40=2|"
                         "44=1.27|59=1|")));
  gw->handleExecutionReport(
      direct, *s, MessageView(fixMsg("35=8|37=O-1|11=B|41=A|17=E-2|150=5|39=0|38=7|44=1.28|")));
  for (const char* id : {"A", "B"}) {
    SCOPED_TRACE(id);
    auto st = gw->OrderState(id);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->ClOrdID, "B");
    EXPECT_EQ(st->OrderQty, 7);
    EXPECT_EQ(st->Price, 1.28);
    EXPECT_EQ(st->Side, "2");
  }
  // The cancel names the order by its first ID; the request carries the
  // latest, and the terms the state keeps (time in force included).
  auto cancelID = gw->CancelOrder("RUZU2", "A", "C");
  ASSERT_TRUE(cancelID.has_value()) << cancelID.error().message();
  const std::string wire = peer.read().value_or("");
  EXPECT_EQ(extractTag(wire, "41"), "B");
  EXPECT_EQ(extractTag(wire, "38"), "7");
  EXPECT_EQ(extractTag(wire, "55"), "GBPUSD");
  EXPECT_EQ(extractTag(wire, "54"), "2");
  auto replaced = gw->ReplaceOrder("RUZU2", "B", OrderChange{.Quantity = 8});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(extractTag(peer.read().value_or(""), "59"), "1");

  // A rejected cancel changes the status and the text, not the IDs.
  gw->handleOrderCancelReject(
      direct, *s, MessageView(fixMsg("35=9|37=O-1|11=C|41=B|39=0|434=1|102=0|58=Too late|")));
  EXPECT_FALSE(gw->OrderState("C").has_value());
  EXPECT_EQ(gw->OrderState("B")->Text, "Too late");
  gw->handleExecutionReport(direct, *s,
                            MessageView(fixMsg("35=8|37=O-1|11=C|41=B|17=E-3|150=4|39=4|151=0|")));
  for (const char* id : {"A", "B", "C"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(gw->OrderState(id)->OrdStatus, "CANCELED");
    EXPECT_EQ(gw->OrderState(id)->ClOrdID, "C");
  }
  EXPECT_EQ(gw->GetOrderStatuses().size(), 4u);
}

// An order sent in an earlier run, restored: cancels, replaces and status
// requests carry its terms and its latest ClOrdID, whichever ID names it,
// and its reports then move its state. Nothing goes out at the restore.
TEST_F(OrdersTest, ARestoredOrderIsKnownByAllItsIDs) {
  NewOrder earlier = limitBuy();
  earlier.ClOrdID = "R2";
  earlier.TIF = TimeInForce::kGoodTillCancel;
  earlier.Account = "ACC-9";
  ASSERT_TRUE(gw->RestoreOrder("RUZU2", earlier, {"R1"}).has_value());
  EXPECT_EQ(outSeqNum(), 1);
  for (const char* id : {"R1", "R2"}) {
    SCOPED_TRACE(id);
    auto st = gw->OrderState(id);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->ClOrdID, "R2");
    EXPECT_EQ(st->OrdStatus, "PENDING_NEW");
    EXPECT_EQ(st->SessionID, "RUZU2");
    EXPECT_EQ(st->Account, "ACC-9");
  }
  ASSERT_TRUE(gw->RequestOrderStatus("RUZU2", "R1").has_value());
  const std::string status = peer.read().value_or("");
  EXPECT_EQ(extractTag(status, "11"), "R2");
  EXPECT_EQ(extractTag(status, "55"), "EURUSD");
  ASSERT_TRUE(gw->ReplaceOrder("RUZU2", "R1", OrderChange{.Quantity = 5, .ClOrdID = "R3"}));
  const std::string replace = peer.read().value_or("");
  EXPECT_EQ(extractTag(replace, "41"), "R2");
  EXPECT_EQ(extractTag(replace, "44"), "1.0851");
  EXPECT_EQ(extractTag(replace, "59"), "1");
  EXPECT_EQ(extractTag(replace, "1"), "ACC-9");
  gw->handleExecutionReport(direct, *s,
                            MessageView(fixMsg("35=8|37=O-7|11=R3|41=R2|17=E-9|150=5|39=0|38=5|")));
  EXPECT_EQ(gw->OrderState("R1")->ClOrdID, "R3");
  EXPECT_EQ(gw->OrderState("R1")->OrdStatus, "NEW");
}

// A restore that would take an ID from another order, or with terms a new
// order could not have, adds nothing.
TEST_F(OrdersTest, ARestoreIsRefusedWhole) {
  const std::string resting = restingOrder();
  NewOrder bad = limitBuy();
  bad.Quantity = -1;
  bad.ClOrdID = "Q1";
  NewOrder noID = limitBuy();
  NewOrder clash = limitBuy();
  clash.ClOrdID = "Q2";
  const struct {
    const char* name;
    std::string session;
    NewOrder order;
    std::vector<std::string> earlier;
    std::string error;
  } cases[] = {
      {"unknown session", "NOPE", clash, {}, "session not found: NOPE"},
      {"no ClOrdID", "RUZU2", noID, {}, "a restored order needs its ClOrdID"},
      {"bad terms", "RUZU2", bad, {}, "quantity"},
      {"latest ID known", "RUZU2", NewOrder{limitBuy()}, {}, ""},
      {"earlier ID known", "RUZU2", clash, {"Q3", resting}, "duplicate ClOrdID: " + resting},
      {"earlier ID bad", "RUZU2", clash, {"a\x01b"}, "ClOrdID"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      c.order.ClOrdID = resting;
      c.error = "duplicate ClOrdID: " + resting;
    }
    auto ok = gw->RestoreOrder(c.session, c.order, c.earlier);
    ASSERT_FALSE(ok.has_value());
    EXPECT_NE(ok.error().message().find(c.error), std::string::npos) << ok.error().message();
  }
  EXPECT_FALSE(gw->OrderState("Q1").has_value());
  EXPECT_FALSE(gw->OrderState("Q2").has_value());
  EXPECT_FALSE(gw->OrderState("Q3").has_value());
  EXPECT_EQ(gw->OrderState(resting)->OrdStatus, "NEW");
}

// Open orders stay; the oldest final ones are forgotten past the number
// kept, with every ID they had.
TEST_F(OrdersTest, OnlyTheLatestFinalOrdersAreKept) {
  gw->handleExecutionReport(direct, *s,
                            MessageView(fixMsg("35=8|11=OPEN|150=0|39=0|55=EURUSD|54=1|")));
  gw->handleExecutionReport(direct, *s,
                            MessageView(fixMsg("35=8|11=F0|150=0|39=0|55=EURUSD|54=1|")));
  gw->handleExecutionReport(direct, *s, MessageView(fixMsg("35=8|11=F0B|41=F0|150=5|39=0|")));
  for (size_t i = 0; i <= kFinalOrdersKept; ++i) {
    gw->handleExecutionReport(direct, *s,
                              MessageView(fixMsg(fmt::format("35=8|11=F{}|150=F|39=2|", i))));
    drain(gw->GetExecReports());
    drain(gw->GetOrderStatuses());
  }
  EXPECT_FALSE(gw->OrderState("F0").has_value());
  EXPECT_FALSE(gw->OrderState("F0B").has_value());
  EXPECT_EQ(gw->OrderState("F1")->OrdStatus, "FILLED");
  EXPECT_EQ(gw->OrderState(fmt::format("F{}", kFinalOrdersKept))->OrdStatus, "FILLED");
  EXPECT_EQ(gw->OrderState("OPEN")->OrdStatus, "NEW");
}

}  // namespace
}  // namespace fix::testing
