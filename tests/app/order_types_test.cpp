// The order types and instructions venues ask for, against the scripted
// counterparty: what each order and replace carries on the wire, what is
// refused before a number is taken, and what the execution reports give
// back to the records, the order's state and their JSON.
#include <nlohmann/json.hpp>
#include <regex>

#include "fix/records_json.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using namespace std::chrono_literals;

// The fields after the standard header and before the CheckSum, with any
// TransactTime (60) as "60=now".
std::vector<std::string> bodyFieldsAtNow(std::string_view msg) {
  // Works on its own list of fields, so the message itself keeps its real time.
  std::vector<std::string> out = bodyFields(msg);
  for (std::string& f : out) {
    // The sending time changes with each run and would defeat an exact comparison. The test is on
    // the start of the field and includes the '=', so 126=... and tags that merely begin with 60
    // are left alone.
    if (f.starts_with("60=")) f = "60=now";
  }
  return out;
}

// 2027-01-05 16:00:00.250 UTC.
const auto kExpiry =
    std::chrono::sys_days{std::chrono::year(2027) / 1 / 5} + 16h + std::chrono::milliseconds(250);

// A valid order from which the tests derive theirs, often by breaking a single term. Type is not
// given: having both Price and StopPx makes it a stop-limit (40=4). MinQty and MaxFloor lie below
// Quantity, and only ExpireTime is set because an ExpireDate beside it would be refused. HandlInst
// is absent since it comes from the session's configuration.
NewOrder stopLimit() {
  return NewOrder{.side = Side::kSell,
                  .Quantity = 1000000,
                  .Symbol = "EURUSD",
                  .Price = 1.0805,
                  .TIF = TimeInForce::kGoodTillDate,
                  .ClOrdID = "SL-1",
                  .StopPx = 1.081,
                  .ExpireTime = kExpiry,
                  .MinQty = 100000,
                  .MaxFloor = 250000,
                  .ExecInst = "6 M",
                  .ExDestination = "XLON",
                  .Currency = "EUR",
                  .SecurityID = "EU0009652759",
                  .SecurityIDSource = "4"};
}

// RUZU2 with HandlInst 1 (automated, no intervention), attached to the
// counterparty by hand so that each message sent is read back.
class OrderTypesTest : public GatewayFixture {
 protected:
  void SetUp() override {
    // This setting is what puts 21=1 on every order and replace expected below.
    makeGateway([](GatewayConfig& c) { c.Sessions[0].HandlInst = "1"; }, Timings::production());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(attachPeer());
    // The value set is the last number used: the next message takes the one after it, here 2.
    s->setOutSeqNumForTest(1);
    log.clear();
  }

  // Sends `order` and acknowledges it with a NEW report that echoes
  // `echo`; returns its ClOrdID.
  std::string acknowledged(const NewOrder& order, const std::string& echo) {
    // This helper returns a string, and ASSERT macros work only in functions returning void. It
    // therefore uses EXPECT and value_or(""), and carries on after a failure.
    auto id = gw->SendOrder("RUZU2", order);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    // Takes the order off the wire, so that the test's next read gets its own message.
    EXPECT_TRUE(peer.read().has_value());
    // `echo` is placed between two fields of the report and must end with '|', or it would run
    // into 14=0.
    gw->handleExecutionReport(
        direct, *s,
        MessageView(fixMsg("35=8|37=O-1|11=" + id.value_or("") + "|17=E-1|150=0|39=0|55=EURUSD|" +
                           echo + "14=0|151=1000000|6=0|")));
    // The acknowledgement's own records and log lines must not be counted by the test.
    drain(gw->GetExecReports());
    drain(gw->GetOrderStatuses());
    log.clear();
    return id.value_or("");
  }
};

TEST_F(OrderTypesTest, OrdersAndReplacesCarryTheirTypeAndInstructions) {
  // The report echoes the stop's terms but neither 48 nor 22. The replace and the cancel below
  // still carry both, so they come from the order as it was sent.
  const std::string restingStop = acknowledged(NewOrder{.side = Side::kBuy,
                                                        .Quantity = 1000000,
                                                        .Symbol = "EURUSD",
                                                        .ClOrdID = "ST-0",
                                                        .StopPx = 1.09,
                                                        .SecurityID = "EURUSD.SPOT",
                                                        .SecurityIDSource = "8"},
                                               "54=1|38=1000000|40=3|99=1.09|59=0|");
  struct Case {
    const char* name;
    // Sending is deferred to the loop, because the sequence number and the log have to be reset
    // just before each message.
    std::function<Result<std::string>()> send;
    std::vector<std::string> fields;
    const char* line;  // the start of the log line
  };
  // The fields are compared as a list, so their order on the wire is checked as well as their
  // values.
  const std::vector<Case> cases = {
      {"stop order",
       [&] {
         // With StopPx and no Price the order goes out as 40=3 with 99 and without 44. No TIF is
         // given, which makes it a day order (59=0).
         return gw->SendOrder("RUZU2", NewOrder{.side = Side::kBuy,
                                                .Quantity = 500000,
                                                .Symbol = "EURUSD",
                                                .ClOrdID = "ST-1",
                                                .Type = OrdType::kStop,
                                                .StopPx = 1.0875});
       },
       {"11=ST-1", "1=00000", "55=EURUSD", "54=1", "60=now", "38=500000", "40=3", "99=1.0875",
        "59=0", "21=1"},
       "Sent NewOrderSingle to RUZU Market Data Feed: ClOrdID=ST-1, Side=BUY, Qty=500000, "
       "Symbol=EURUSD, OrdType=STOP, StopPx=1.0875, TIF=DAY, Account=00000, SeqNum=3"},
      {"good-till-date stop-limit with every instruction",
       [&] { return gw->SendOrder("RUZU2", stopLimit()); },
       {"11=SL-1", "1=00000", "55=EURUSD", "48=EU0009652759", "22=4", "54=2", "60=now",
        "38=1000000", "40=4", "44=1.0805", "99=1.081", "59=6", "126=20270105-16:00:00.250", "21=1",
        "18=6 M", "110=100000", "111=250000", "100=XLON", "15=EUR"},
       "Sent NewOrderSingle to RUZU Market Data Feed: ClOrdID=SL-1, Side=SELL, Qty=1000000, "
       "Symbol=EURUSD, OrdType=STOP_LIMIT, Price=1.0805, StopPx=1.081, TIF=GTD, Account=00000, "
       "SeqNum=3"},
      {"good-till-date limit order to a date",
       [&] {
         // Price alone makes this a limit order (40=2). An ExpireDate goes out as 432, where the
         // ExpireTime of the case before went out as 126.
         return gw->SendOrder("RUZU2", NewOrder{.side = Side::kBuy,
                                                .Quantity = 1000,
                                                .Symbol = "EURUSD",
                                                .Price = 1.07,
                                                .TIF = TimeInForce::kGoodTillDate,
                                                .ClOrdID = "GTD-1",
                                                .ExpireDate = "20270131"});
       },
       {"11=GTD-1", "1=00000", "55=EURUSD", "54=1", "60=now", "38=1000", "40=2", "44=1.07", "59=6",
        "432=20270131", "21=1"},
       "Sent NewOrderSingle to RUZU Market Data Feed: ClOrdID=GTD-1, Side=BUY, Qty=1000, "
       "Symbol=EURUSD, OrdType=LIMIT, Price=1.07, TIF=GTD"},
      {"replace of a stop: a price makes it a stop-limit, the instrument stays",
       [&] {
         // The change gives no side, symbol or security ID: they are taken from the resting order.
         // Adding Price 1.0905 to the stop turns 40=3 into 40=4. No report answers this replace,
         // so the cancel in the next case still names ST-0 and the old quantity of 1000000.
         return gw->ReplaceOrder("RUZU2", restingStop,
                                 OrderChange{.Quantity = 800000,
                                             .Price = 1.0905,
                                             .TIF = TimeInForce::kGoodTillDate,
                                             .ClOrdID = "ST-0b",
                                             .StopPx = 1.0899,
                                             .ExpireDate = "20270108",
                                             .MaxFloor = 100000,
                                             .ExecInst = "G"});
       },
       {"41=ST-0", "11=ST-0b", "1=00000", "55=EURUSD", "48=EURUSD.SPOT", "22=8", "54=1", "60=now",
        "38=800000", "40=4", "44=1.0905", "99=1.0899", "59=6", "432=20270108", "21=1", "18=G",
        "111=100000"},
       "Sent OrderCancelReplaceRequest to RUZU Market Data Feed: ClOrdID=ST-0b, OrigClOrdID=ST-0, "
       "Side=BUY, Qty=800000, Symbol=EURUSD, OrdType=STOP_LIMIT, Price=1.0905, StopPx=1.0899, "
       "TIF=GTD, SeqNum=3"},
      {"cancel: the instrument's ID, no HandlInst",
       [&] { return gw->CancelOrder("RUZU2", restingStop, "ST-0c"); },
       {"41=ST-0", "11=ST-0c", "1=00000", "55=EURUSD", "48=EURUSD.SPOT", "22=8", "54=1", "60=now",
        "38=1000000"},
       "Sent OrderCancelRequest to RUZU Market Data Feed: ClOrdID=ST-0c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes each case log SeqNum=3, wherever it stands in the table.
    s->setOutSeqNumForTest(2);
    log.clear();
    auto id = c.send();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    // If nothing arrives the text is empty, and the comparison of the fields reports it.
    const std::string wire = peer.read().value_or("");
    EXPECT_EQ(bodyFieldsAtNow(wire), c.fields) << formatFIXMessage(wire);
    // An ASSERT, because the next line reads the first entry of the log.
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. A case may then
    // leave out the end of its line, as the limit order to a date does.
    EXPECT_EQ(log.lines()[0].rfind(std::string("[FIX] ") + c.line, 0), 0u) << log.lines()[0];
  }
}

// Each case breaks one rule and expects its exact message. The order types are checked against
// their prices first, then quantities, expiry, identifiers and text fields, and last the replaces.
TEST_F(OrderTypesTest, BadTermsAreRefusedBeforeANumberIsTaken) {
  // MinQty 100000 and MaxFloor 250000 are not echoed, yet they stay with the order. That is why a
  // replace giving only Quantity 200000 is refused for a MaxFloor it never mentions.
  const std::string resting = acknowledged(stopLimit(),
                                           "54=2|38=1000000|40=4|44=1.0805|99=1.081|"
                                           "59=6|126=20270105-16:00:00.250|");
  auto order = [](auto change) {
    NewOrder o = stopLimit();
    // SL-1 is already taken by the resting order. Keeping it could get the order refused as a
    // duplicate instead of for the term under test.
    o.ClOrdID.clear();
    change(o);
    return o;
  };
  struct Case {
    std::function<Result<std::string>()> send;
    std::string error;
  };
  // The order is captured by value because the parameter is gone by the time the returned function
  // runs.
  auto sendOrder = [&](NewOrder o) { return [this, o] { return gw->SendOrder("RUZU2", o); }; };
  auto replace = [&](OrderChange c) {
    // The change is copied for the same reason. `resting` can be a reference, since it is declared
    // before the table and outlives it.
    return [this, c, &resting] { return gw->ReplaceOrder("RUZU2", resting, c); };
  };
  const std::vector<Case> cases = {
      {sendOrder(order([](NewOrder& o) { o.Type = OrdType::kStop; })),
       "a stop order takes no price"},
      {sendOrder(order([](NewOrder& o) {
         o.Type = OrdType::kStopLimit;
         o.StopPx.reset();
       })),
       "a stop-limit order needs a StopPx"},
      {sendOrder(order([](NewOrder& o) {
         // StopPx has to go as well, or the missing price would not be the only thing wrong with a
         // limit order.
         o.Type = OrdType::kLimit;
         o.Price.reset();
         o.StopPx.reset();
       })),
       "a limit order needs a price"},
      {sendOrder(order([](NewOrder& o) {
         // Only the price is removed. The StopPx left over from stopLimit() is what a market order
         // may not have.
         o.Type = OrdType::kMarket;
         o.Price.reset();
       })),
       "a market order takes no StopPx"},
      {sendOrder(order([](NewOrder& o) { o.StopPx = 0; })), "StopPx must be positive: 0"},
      {sendOrder(order([](NewOrder& o) { o.MaxFloor = 1000001; })),
       "MaxFloor 1000001 is above the order quantity 1000000"},
      {sendOrder(order([](NewOrder& o) { o.MinQty = 2000000; })),
       "MinQty 2000000 is above the order quantity 1000000"},
      {sendOrder(order([](NewOrder& o) { o.MinQty = 0; })), "MinQty must be positive: 0"},
      {sendOrder(order([](NewOrder& o) { o.ExpireTime.reset(); })),
       "a good-till-date order needs an ExpireTime or an ExpireDate"},
      {sendOrder(order([](NewOrder& o) { o.ExpireDate = "20270105"; })),
       "a good-till-date order takes an ExpireTime or an ExpireDate, not both"},
      {sendOrder(order([](NewOrder& o) { o.TIF = TimeInForce::kDay; })),
       "an ExpireTime or ExpireDate is for good-till-date orders only"},
      {sendOrder(order([](NewOrder& o) {
         // The inherited ExpireTime is cleared so that the date is the only expiry given. 20270230
         // has the right eight digits but names 30 February, so checking the format alone would
         // let it through.
         o.ExpireTime.reset();
         o.ExpireDate = "20270230";
       })),
       "invalid ExpireDate: \"20270230\" (a date, YYYYMMDD)"},
      {sendOrder(order([](NewOrder& o) { o.Currency = "eur"; })),
       "invalid Currency: \"eur\" (three capital letters, ISO 4217)"},
      {sendOrder(order([](NewOrder& o) { o.SecurityIDSource.clear(); })),
       "SecurityID and SecurityIDSource go together: give both or neither"},
      {sendOrder(order([](NewOrder& o) {
         // The literal is split because a hex escape takes every hex digit that follows: in one
         // piece, "\x0144" would be read as a single escape. The value holds a field separator
         // followed by 44=9, which on the wire would become a price field of its own. The error
         // shows the separator as \x01.
         o.ExDestination =
             "XLON\x01"
             "44=9";
       })),
       "invalid ExDestination: XLON\\x0144=9 (SOH, '=' and control bytes are not allowed)"},
      {sendOrder(order([](NewOrder& o) { o.ExecInst = "6=M"; })),
       "invalid ExecInst: 6=M (SOH, '=' and control bytes are not allowed)"},
      // A replace is checked on the terms it would leave the order with.
      {replace(OrderChange{.Quantity = 200000}),
       "MaxFloor 250000 is above the order quantity 200000"},
      {replace(OrderChange{
           .Quantity = 1000000, .TIF = TimeInForce::kGoodTillCancel, .ExpireDate = "20270108"}),
       "an ExpireTime or ExpireDate is for good-till-date orders only"},
      {replace(OrderChange{.Quantity = 1000000, .ExpireTime = kExpiry, .ExpireDate = "20270108"}),
       "a good-till-date order takes an ExpireTime or an ExpireDate, not both"},
      {replace(OrderChange{.Quantity = 1000000, .StopPx = -1}), "StopPx must be positive: -1"},
  };
  // The outgoing number must stay the same through all refusals. A number taken without a message
  // being sent would leave a gap, which a FIX counterparty answers by asking for a resend.
  const int64_t before = s->numbers().out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto id = c.send();
    // An ASSERT, since error() may be read only when there is no value.
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_EQ(s->numbers().out, before);
  }
  // Silence can be shown only by waiting, so this read always costs its 100 ms when the test
  // passes. One read after the loop covers all the cases.
  EXPECT_FALSE(peer.read(100ms).has_value());
  EXPECT_TRUE(log.lines().empty());
}

// A HandlInst the venue does not define is a broken configuration.
TEST(OrderTypesConfigTest, AHandlInstOutsideOneToThreeIsRefused) {
  // Declared before the configuration that uses its path, and so it outlives it.
  TempDir dir;
  GatewayConfig config = testConfig(dir.path(), 1);
  config.Sessions[0].HandlInst = "4";
  // The value is checked when the gateway is created, so a bad setting shows up there and not at
  // the first order. The error names the session and lists the accepted values.
  auto made = newGatewayImpl(config, Timings::production());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(),
            "HandlInst of session \"RUZU2\" must be 1, 2 or 3 (or empty), not \"4\"");
}

// Sends one order and follows it through two reports. A record of a report holds just what that
// report said, while the order's state gathers the terms of both.
TEST_F(OrderTypesTest, ReportsCarryTheInstructionsBackToRecordsStateAndJSON) {
  const std::string id = gw->SendOrder("RUZU2", stopLimit()).value_or("");
  // Makes sure that the order really went out before any report on it is played in.
  ASSERT_TRUE(peer.read().has_value());
  // The acknowledgement echoes the terms; the trigger's report carries only
  // some of them, and the state keeps the rest.
  gw->handleExecutionReport(
      direct, *s,
      MessageView(
          fixMsg("35=8|37=O-7|11=SL-1|17=E-1|150=0|39=0|55=EURUSD|48=EU0009652759|22=4|"
                 "54=2|38=1000000|40=4|44=1.0805|99=1.081|59=6|126=20270105-16:00:00.250|"
                 "21=1|18=6 M|110=100000|111=250000|100=XLON|15=EUR|14=0|151=1000000|6=0|")));
  gw->handleExecutionReport(
      direct, *s,
      MessageView(fixMsg("35=8|37=O-7|11=SL-1|17=E-2|150=L|39=0|55=EURUSD|54=2|40=4|99=1.0812|"
                         "14=0|151=1000000|6=0|")));
  auto reports = drain(gw->GetExecReports());
  ASSERT_EQ(reports.size(), 2u);
  // These are the terms of the first report in the form of the records: the time stays text as
  // received, and HandlInst comes from its 21=1. ExpireDate stays empty because the report has 126
  // and no 432.
  const OrderInstructions all{.TimeInForce = "6",
                              .StopPx = 1.081,
                              .ExpireTime = "20270105-16:00:00.250",
                              .MinQty = 100000,
                              .MaxFloor = 250000,
                              .ExecInst = "6 M",
                              .ExDestination = "XLON",
                              .Currency = "EUR",
                              .SecurityID = "EU0009652759",
                              .SecurityIDSource = "4",
                              .HandlInst = "1"};
  EXPECT_EQ(reports[0].OrdType, "4");
  EXPECT_EQ(reports[0].Instructions, all);
  // The trigger is told by the ExecType. OrdStatus (39) is 0 in both reports, so it cannot tell
  // them apart.
  EXPECT_EQ(reports[1].ExecType, "L");
  // The second report carries 99=1.0812 and no other instruction. Its record must not be filled up
  // from the order's state.
  EXPECT_EQ(reports[1].Instructions, OrderInstructions{.StopPx = 1.0812});

  // The expected merge: StopPx moves from 1.081 to 1.0812, and the fields missing from the second
  // report keep their earlier values instead of being cleared.
  OrderInstructions latest = all;
  latest.StopPx = 1.0812;
  auto statuses = drain(gw->GetOrderStatuses());
  // Each report queues one status, so the one at index 1 shows the order after the trigger.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].OrdType, "4");
  EXPECT_EQ(statuses[1].Instructions, latest);
  // Checked first because the next line dereferences the result.
  ASSERT_TRUE(gw->OrderState(id).has_value());
  EXPECT_EQ(gw->OrderState(id)->Instructions, latest);

  // Both sides are compared as parsed JSON, so key order and spacing do not matter, and numbers
  // match by value whether stored as integers or as floating point. ExpireDate is unset and must
  // have no key: an empty "expireDate" would make the objects differ.
  EXPECT_EQ(nlohmann::json(latest), nlohmann::json::parse(R"({
      "timeInForce": "6", "stopPx": 1.0812, "expireTime": "20270105-16:00:00.250",
      "minQty": 100000, "maxFloor": 250000, "execInst": "6 M", "exDestination": "XLON",
      "currency": "EUR", "securityID": "EU0009652759", "securityIDSource": "4",
      "handlInst": "1"})"));
  // With nothing set, every key is left out and the result is {}, not null.
  EXPECT_EQ(nlohmann::json(OrderInstructions{}), nlohmann::json::object());
}

}  // namespace
}  // namespace fix::testing
