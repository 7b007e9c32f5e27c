// lp_simulator's matching engine on its own: orders against a quote the test
// sets, with a clock the test holds.
#include "matching_engine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lpsim {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-01-02 10:00:00.123 UTC.
const system_clock::time_point kT0 = system_clock::time_point(milliseconds(1704189600123));

// One report in a line: "ExecType/OrdStatus ClOrdID qty cum leaves avg",
// then what only some reports carry.
std::string brief(const ExecReport& r) {
  std::string s = r.execType + "/" + r.ordStatus + " " + r.clOrdID + " qty=" + r.orderQty +
                  " cum=" + r.cumQty + " leaves=" + r.leavesQty + " avg=" + r.avgPx;
  if (!r.lastQty.empty()) s += " last=" + r.lastQty + "@" + r.lastPx;
  if (!r.origClOrdID.empty()) s += " orig=" + r.origClOrdID;
  if (!r.ordRejReason.empty()) s += " rej=" + r.ordRejReason;
  if (!r.text.empty()) s += " '" + r.text + "'";
  return s;
}

// Comparing whole vectors of these lines checks the number and the order of the reports as well as
// their content, and gtest prints readable strings when they differ.
std::vector<std::string> briefs(const std::vector<ExecReport>& reports) {
  std::vector<std::string> out;
  for (const ExecReport& r : reports) out.push_back(brief(r));
  return out;
}

// Unlike an execution report, a refused cancel or replace has no quantities to show. The order ID
// is printed as the engine generated it, so a caller that wants a fixed expected string has to
// mask it first.
std::string brief(const CancelReject& r) {
  return r.clOrdID + " orig=" + r.origClOrdID + " order=" + r.orderID + " status=" + r.ordStatus +
         " to=" + r.responseTo + " reason=" + r.reason + " '" + r.text + "'";
}

// Builds a request for EURUSD in account ACC. The order type follows from whether a price is
// given: no price makes a market order ("1"), and a non-empty one, even "0", makes a limit order
// ("2"). Quantity and price stay strings, so malformed numbers reach the engine exactly as
// written.
OrderRequest order(const std::string& clOrdID, const std::string& side, const std::string& qty,
                   const std::string& price = "", const std::string& tif = "0") {
  OrderRequest r;
  r.clOrdID = clOrdID;
  r.account = "ACC";
  r.symbol = "EURUSD";
  r.side = side;
  r.orderQty = qty;
  r.ordType = price.empty() ? "1" : "2";
  r.price = price;
  r.timeInForce = tif;
  return r;
}

// Takes the request by value and returns the changed copy, so a shared base such as a "good" order
// stays intact and calls can be nested to change several fields. Nothing else is adjusted:
// clearing the price of a limit order leaves ordType at "2", which is how a limit order without a
// price is made.
OrderRequest with(OrderRequest r, std::string OrderRequest::*field, const std::string& value) {
  r.*field = value;
  return r;
}

// A stop (no limit price) or stop-limit.
OrderRequest stop(const std::string& clOrdID, const std::string& side, const std::string& stopPx,
                  const std::string& price = "", const std::string& tif = "0") {
  // order() first picks "1" or "2" from the price. The next lines must overwrite that with "3" for
  // a stop or "4" for a stop-limit, or the request would go out as a plain market or limit order.
  OrderRequest r = order(clOrdID, side, "1000000", price, tif);
  r.ordType = price.empty() ? "3" : "4";
  r.stopPx = stopPx;
  return r;
}

// Gives each test an engine that already knows two symbols and a clock that moves when the test
// changes now. Helpers that return strings suit exact comparison, and tests that need owners, IDs
// or rejects call the engine directly.
class MatchingEngineTest : public ::testing::Test {
 protected:
  // The lambda captures this, not a copy of the time, so a later change to now is seen by the
  // engine at its next clock call. The two quotes make EURUSD and USDJPY known, since an order for
  // a symbol that had no good quote is refused.
  MatchingEngineTest() : engine("R", [this] { return now; }) {
    quote("EURUSD", "1.08495", "1.08505");
    quote("USDJPY", "149.995", "150.005");
  }

  std::vector<OwnedReport> quote(const std::string& symbol, const std::string& bid,
                                 const std::string& ask) {
    // The last two fields are the same for both sides of each call and do not cap a fill: the
    // tests expect an order for 3000000 to fill whole against such a quote. The returned reports
    // are the effects on resting orders, each tagged with the session that owns the order.
    return engine.onQuote(symbol, Quote{bid, ask, "1000000", "2000000"});
  }

  std::vector<std::string> place(const OrderRequest& r, const std::string& owner = "RUZU1") {
    // A refused new order comes back as an execution report with status 8, not in rejects, so this
    // check holds for bad orders too. It has to be EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    const OrderAnswer a = engine.newOrder(owner, r);
    EXPECT_TRUE(a.rejects.empty());
    return briefs(a.reports);
  }

  // The side must agree with the order being canceled, so canceling a sell needs "2" passed here;
  // the default fits buys. The symbol is fixed to EURUSD.
  CancelRequest cancelOf(const std::string& clOrdID, const std::string& orig,
                         const std::string& side = "1") {
    return CancelRequest{clOrdID, orig, "EURUSD", side};
  }

  // Must stay declared before engine. Members are initialized in declaration order, and the
  // engine's clock reads this one, so the other order would let a clock call during construction
  // read an uninitialized time.
  system_clock::time_point now = kT0;
  MatchingEngine engine;
};

// At bid 1.08495 / ask 1.08505: a buy takes the ask, a sell the bid, a limit
// fills when it reaches that price and rests otherwise.
TEST_F(MatchingEngineTest, NewOrderOutcomes) {
  struct Case {
    const char* name;
    OrderRequest req;
    std::vector<std::string> want;
  };
  // An order that is filled or ended at once is still acknowledged first. This line therefore
  // opens each expected list for the standard quantity, and the fill or cancel follows as a second
  // report.
  const std::string rests = "0/0 C qty=1000000 cum=0 leaves=1000000 avg=0";
  const std::string filledAtAsk =
      "F/2 C qty=1000000 cum=1000000 leaves=0 avg=1.08505 last=1000000@1.08505";
  const std::string filledAtBid =
      "F/2 C qty=1000000 cum=1000000 leaves=0 avg=1.08495 last=1000000@1.08495";
  const Case cases[] = {
      {"market buy", order("C", "1", "1000000"), {rests, filledAtAsk}},
      {"market sell", order("C", "2", "1000000"), {rests, filledAtBid}},
      {"market IOC", order("C", "1", "1000000", "", "3"), {rests, filledAtAsk}},
      {"buy limit at the ask", order("C", "1", "1000000", "1.08505"), {rests, filledAtAsk}},
      {"buy limit above the ask fills at the ask",
       order("C", "1", "1000000", "1.09"),
       {rests, filledAtAsk}},
      {"buy limit below the ask rests", order("C", "1", "1000000", "1.085"), {rests}},
      {"sell limit at the bid", order("C", "2", "1000000", "1.08495"), {rests, filledAtBid}},
      {"sell limit below the bid fills at the bid",
       order("C", "2", "1000000", "1.08"),
       {rests, filledAtBid}},
      {"sell limit above the bid rests", order("C", "2", "1000000", "1.085", "1"), {rests}},
      {"IOC that cannot fill",
       order("C", "1", "1000000", "1.085", "3"),
       {rests,
        "4/4 C qty=1000000 cum=0 leaves=0 avg=0 'IOC order not filled: limit 1.085 is "
        "below the ask 1.08505'"}},
      {"FOK that cannot fill",
       order("C", "2", "1000000", "1.09", "4"),
       {rests,
        "4/4 C qty=1000000 cum=0 leaves=0 avg=0 'FOK order not filled: limit 1.09 is "
        "above the bid 1.08495'"}},
      {"FOK that can", order("C", "2", "1000000", "1.08", "4"), {rests, filledAtBid}},
      {"no TimeInForce is Day and rests", order("C", "1", "1000000", "1.0", ""), {rests}},
      {"fractional quantity",
       order("C", "1", "1500.50"),
       {"0/0 C qty=1500.5 cum=0 leaves=1500.5 avg=0",
        "F/2 C qty=1500.5 cum=1500.5 leaves=0 avg=1.08505 last=1500.5@1.08505"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases all use ClOrdID "C", and an engine that knows an ID answers with the existing
    // order's state instead of placing a new one. A separate engine for each case keeps them
    // independent.
    MatchingEngine fresh("R", [this] { return now; });
    fresh.onQuote("EURUSD", Quote{"1.08495", "1.08505", "1", "1"});
    const OrderAnswer a = fresh.newOrder("RUZU1", c.req);
    EXPECT_EQ(briefs(a.reports), c.want);
    EXPECT_TRUE(a.rejects.empty());
    // In this table a lone acknowledgement means the order is still working. A second report is a
    // fill or an IOC/FOK cancel, after which the symbol must no longer be listed as having resting
    // orders.
    const bool rests = c.want.size() == 1;
    EXPECT_EQ(fresh.restingSymbols(),
              rests ? std::vector<std::string>{"EURUSD"} : std::vector<std::string>{});
  }
}

// A refused order yields exactly one report, with both ExecType and OrdStatus at 8, a reason code
// and a text that quotes the offending value. It must leave nothing behind in the book or in the
// trade history, which the two checks after the loop confirm for the whole table.
TEST_F(MatchingEngineTest, RefusedOrdersAreRejectedWithReasonAndText) {
  struct Case {
    OrderRequest req;
    const char* reason;
    const char* text;
  };
  // The limit of 1.08 is below the ask of 1.08505, so the unchanged order would rest. If the
  // engine wrongly accepted one of the altered limit orders, it would show up in restingSymbols()
  // at the end.
  const OrderRequest good = order("C", "1", "1000000", "1.08");
  const Case cases[] = {
      {with(good, &OrderRequest::symbol, "XYZ"), "1", "Unknown symbol: XYZ"},
      {with(good, &OrderRequest::symbol, ""), "1", "Unknown symbol: "},
      {with(good, &OrderRequest::orderQty, "0"), "13", "Invalid quantity: 0"},
      {with(good, &OrderRequest::orderQty, "-5"), "13", "Invalid quantity: -5"},
      {with(good, &OrderRequest::orderQty, "abc"), "13", "Invalid quantity: abc"},
      {with(good, &OrderRequest::orderQty, "1e6"), "13", "Invalid quantity: 1e6"},
      {with(good, &OrderRequest::orderQty, "1,000"), "13", "Invalid quantity: 1,000"},
      {with(good, &OrderRequest::orderQty, " 5"), "13", "Invalid quantity:  5"},
      {with(good, &OrderRequest::orderQty, "2000000000000"), "13",
       "Invalid quantity: 2000000000000"},
      {with(good, &OrderRequest::orderQty, ""), "13", "Missing quantity"},
      {with(good, &OrderRequest::price, ""), "99", "Limit order without a price"},
      {with(good, &OrderRequest::price, "0"), "99", "Invalid price: 0"},
      {with(good, &OrderRequest::price, "-1.08"), "99", "Invalid price: -1.08"},
      {with(good, &OrderRequest::price, "nan"), "99", "Invalid price: nan"},
      {with(good, &OrderRequest::side, "5"), "11", "Unsupported side: 5"},
      {with(good, &OrderRequest::ordType, "7"), "11", "Unsupported order type: 7"},
      {with(good, &OrderRequest::ordType, "3"), "99", "Stop order without a stop price"},
      {with(with(good, &OrderRequest::ordType, "4"), &OrderRequest::stopPx, "0"), "99",
       "Invalid stop price: 0"},
      {with(good, &OrderRequest::timeInForce, "7"), "11", "Unsupported time in force: 7"},
      {with(good, &OrderRequest::timeInForce, "6"), "99",
       "Good-till-date order without ExpireTime or ExpireDate"},
      {with(with(good, &OrderRequest::timeInForce, "6"), &OrderRequest::expireTime,
            "20240102 10:00:00"),
       "99", "Invalid expiry: 20240102 10:00:00"},
      {with(with(good, &OrderRequest::timeInForce, "6"), &OrderRequest::expireDate, "20240101"),
       "99", "Expiry in the past"},
      {with(good, &OrderRequest::clOrdID, ""), "99", "Missing ClOrdID"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OrderRequest req = c.req;
    // The engine is shared by all cases, so each ID gets its own number: C1, C2 and so on. Without
    // it the second case would be answered as a duplicate of the first. The empty ID must stay
    // empty, because that is the very thing its case is about.
    if (!req.clOrdID.empty()) req.clOrdID += std::to_string(++n);
    const OrderAnswer a = engine.newOrder("RUZU1", req);
    ASSERT_EQ(a.reports.size(), 1u);
    const ExecReport& r = a.reports[0];
    EXPECT_EQ(r.execType, "8");
    EXPECT_EQ(r.ordStatus, "8");
    EXPECT_EQ(r.ordRejReason, c.reason);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.clOrdID, req.clOrdID);
    EXPECT_FALSE(r.orderID.empty());
    // These are strings, so the plus signs join them: three fields that are each "0" give "000".
    // An empty field or "0.0" would fail.
    EXPECT_EQ(r.cumQty + r.leavesQty + r.avgPx, "000");
    EXPECT_TRUE(r.lastQty.empty());
    // Whatever came in, the numbers that go out are numbers.
    double v = 0;
    EXPECT_TRUE(parseDecimal(r.orderQty, v)) << r.orderQty;
    EXPECT_TRUE(r.price.empty() || parseDecimal(r.price, v)) << r.price;
  }
  EXPECT_TRUE(engine.restingSymbols().empty());
  EXPECT_TRUE(engine.trades("RUZU1", TradeRequest{"T", "0", "0"}).reports.empty());
}

// The limit 1.08510 is above the ask of 1.08505, so the order is acknowledged and filled in one
// call, giving two reports to compare. They share the order's ID and terms but must differ in
// execID.
TEST_F(MatchingEngineTest, ReportsCarryTheOrderAndUniqueIDs) {
  const OrderAnswer a = engine.newOrder("RUZU1", order("C1", "1", "1000000", "1.08510", "1"));
  ASSERT_EQ(a.reports.size(), 2u);
  std::set<std::string> execIDs;
  for (const ExecReport& r : a.reports) {
    EXPECT_EQ(r.orderID, a.reports[0].orderID);
    // rfind with position 0 can match only at the start, so this is a prefix check. The R in the
    // prefix is the tag the fixture passed to the engine's constructor.
    EXPECT_EQ(r.orderID.rfind("OR-", 0), 0u) << r.orderID;  // carries the run tag
    EXPECT_EQ(r.clOrdID, "C1");
    EXPECT_EQ(r.account, "ACC");
    EXPECT_EQ(r.symbol, "EURUSD");
    EXPECT_EQ(r.side, "1");
    EXPECT_EQ(r.orderQty, "1000000");
    EXPECT_EQ(r.ordType, "2");
    // The price went in as "1.08510" and comes out without its trailing zero, so the order's own
    // price is parsed and formatted again, not echoed as text.
    EXPECT_EQ(r.price, "1.0851");
    EXPECT_EQ(r.timeInForce, "1");
    EXPECT_EQ(r.transactTime, "20240102-10:00:00.123");
    EXPECT_TRUE(r.origClOrdID.empty());
    execIDs.insert(r.execID);
  }
  EXPECT_EQ(execIDs.size(), 2u);
  // A market order carries no price.
  const OrderAnswer m =
      engine.newOrder("RUZU1", with(order("C2", "1", "1"), &OrderRequest::price, "1.2"));
  ASSERT_EQ(m.reports.size(), 2u);
  EXPECT_EQ(m.reports[1].price, "");
  EXPECT_NE(m.reports[0].orderID, a.reports[0].orderID);
  // Looks for the second order's fill ID among those of the first order, so execIDs have to be
  // unique across orders and not just within one.
  EXPECT_EQ(execIDs.count(m.reports[1].execID), 0u);
}

// At bid 1.08495 / ask 1.08505: a buy stop triggers once the ask is at or
// above its StopPx, a sell stop once the bid is at or below it; triggered,
// it works as a market order, or a limit order for a stop-limit.
TEST_F(MatchingEngineTest, StopsTriggerOnTheSideOfTheQuoteTheyWouldTradeAgainst) {
  struct Case {
    const char* name;
    OrderRequest req;
    std::vector<std::string> want;
  };
  const std::string rests = "0/0 C qty=1000000 cum=0 leaves=1000000 avg=0";
  // The text quotes the stop price, so this constant fits only buy cases whose stop is 1.085; the
  // others spell out their own trigger line. L is followed by OrdStatus 0: triggering makes the
  // order active but fills nothing by itself.
  const std::string buyTriggered =
      "L/0 C qty=1000000 cum=0 leaves=1000000 avg=0 'Triggered: ask 1.08505 at or above the "
      "stop 1.085'";
  const std::string filledAtAsk =
      "F/2 C qty=1000000 cum=1000000 leaves=0 avg=1.08505 last=1000000@1.08505";
  const Case cases[] = {
      {"buy stop the ask has reached", stop("C", "1", "1.085"), {rests, buyTriggered, filledAtAsk}},
      {"buy stop at the ask",
       stop("C", "1", "1.08505"),
       {rests,
        "L/0 C qty=1000000 cum=0 leaves=1000000 avg=0 'Triggered: ask 1.08505 at or above the "
        "stop 1.08505'",
        filledAtAsk}},
      {"buy stop above the ask waits", stop("C", "1", "1.0851"), {rests}},
      {"sell stop the bid has reached",
       stop("C", "2", "1.085"),
       {rests,
        "L/0 C qty=1000000 cum=0 leaves=1000000 avg=0 'Triggered: bid 1.08495 at or below the "
        "stop 1.085'",
        "F/2 C qty=1000000 cum=1000000 leaves=0 avg=1.08495 last=1000000@1.08495"}},
      {"sell stop below the bid waits", stop("C", "2", "1.0849"), {rests}},
      {"stop-limit that fills once triggered",
       stop("C", "1", "1.085", "1.0851"),
       {rests, buyTriggered, filledAtAsk}},
      {"stop-limit triggered below its limit rests",
       stop("C", "1", "1.085", "1.085"),
       {rests, buyTriggered}},
      {"IOC stop-limit triggered and not filled ends",
       stop("C", "1", "1.085", "1.085", "3"),
       {rests, buyTriggered,
        "4/4 C qty=1000000 cum=0 leaves=0 avg=0 'IOC order not filled: limit 1.085 is below the "
        "ask 1.08505'"}},
      {"IOC stop not yet triggered waits for its trigger",
       stop("C", "1", "1.09", "", "3"),
       {rests}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchingEngine fresh("R", [this] { return now; });
    fresh.onQuote("EURUSD", Quote{"1.08495", "1.08505", "1", "1"});
    const OrderAnswer a = fresh.newOrder("RUZU1", c.req);
    EXPECT_EQ(briefs(a.reports), c.want);
    for (const ExecReport& r : a.reports) {
      // The stop price and the original order type stay on each report, including those after the
      // trigger. A triggered stop is still reported as "3" and a stop-limit as "4", even though
      // they now work as market and limit orders.
      EXPECT_EQ(r.stopPx, formatDecimal(std::stod(c.req.stopPx)));
      EXPECT_EQ(r.ordType, c.req.ordType);
    }
    // Counting reports is not enough here. A triggered stop-limit whose limit is not reached has
    // two reports and still rests, so the last ExecType decides: 0 waits for its trigger, L waits
    // for its limit, and F or 4 has ended.
    const bool rests = a.reports.back().execType == "0" || a.reports.back().execType == "L";
    EXPECT_EQ(fresh.restingSymbols(),
              rests ? std::vector<std::string>{"EURUSD"} : std::vector<std::string>{});
  }
}

TEST_F(MatchingEngineTest, RestingStopsTriggerOnALaterQuoteAndEchoWhatTheyCarry) {
  OrderRequest buy = stop("B", "1", "1.0852");
  // These tag and value pairs are carried along with the order and must come back unchanged on a
  // report produced by a later quote, long after the request itself is gone.
  buy.echoed = {{21, "1"}, {100, "XLON"}, {126, "20270105-16:00:00.000"}};
  place(buy);
  place(stop("S", "2", "1.0848", "1.0847"), "RUZU2");
  // The ask 1.08515 is still under the buy stop of 1.0852 and the bid 1.08505 is still over the
  // sell stop of 1.0848, so neither order moves.
  EXPECT_TRUE(quote("EURUSD", "1.08505", "1.08515").empty());  // not yet

  // The ask equals the stop, which is enough to trigger. With no limit price the order then fills
  // within the same onQuote() call, so one quote returns two reports, the trigger before the fill.
  const std::vector<OwnedReport> up = quote("EURUSD", "1.0851", "1.0852");
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].owner, "RUZU1");
  EXPECT_EQ(brief(up[0].report),
            "L/0 B qty=1000000 cum=0 leaves=1000000 avg=0 'Triggered: ask 1.0852 at or above the "
            "stop 1.0852'");
  EXPECT_EQ(brief(up[1].report),
            "F/2 B qty=1000000 cum=1000000 leaves=0 avg=1.0852 last=1000000@1.0852");
  EXPECT_EQ(up[1].report.echoed, buy.echoed);

  // The sell stop-limit triggers as the bid falls through 1.0848, then
  // rests as a limit until a bid reaches 1.0847.
  const std::vector<OwnedReport> down = quote("EURUSD", "1.0846", "1.0848");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].owner, "RUZU2");
  EXPECT_EQ(down[0].report.execType, "L");
  EXPECT_TRUE(quote("EURUSD", "1.08465", "1.08475").empty());
  const std::vector<OwnedReport> fill = quote("EURUSD", "1.0847", "1.0848");
  ASSERT_EQ(fill.size(), 1u);
  EXPECT_EQ(brief(fill[0].report),
            "F/2 S qty=1000000 cum=1000000 leaves=0 avg=1.0847 last=1000000@1.0847");
  EXPECT_TRUE(engine.restingSymbols().empty());
}

// The clock starts at 2024-01-02 10:00:00.123 UTC.
TEST_F(MatchingEngineTest, GoodTillDateOrdersExpireAtTheFirstQuoteAfterTheirExpiry) {
  place(with(with(order("T", "1", "1000000", "1.08", "6"), &OrderRequest::expireTime,
                  "20240102-10:00:01.000"),
             &OrderRequest::clOrdID, "T"));
  // Both orders are buys at 1.08, below each ask used in this test, so expiry is the one thing
  // that can end them.
  place(with(order("D", "1", "1000000", "1.08", "6"), &OrderRequest::expireDate, "20240102"));
  // The clock goes from 10:00:00.123 to .923, just before the expiry at 10:00:01.000, and the next
  // 100 ms take it to 10:00:01.023. Moving the clock reports nothing by itself; the expiry comes
  // out as the result of the next quote.
  now += milliseconds(800);
  EXPECT_TRUE(quote("EURUSD", "1.08496", "1.08506").empty());
  now += milliseconds(100);
  const std::vector<OwnedReport> first = quote("EURUSD", "1.08497", "1.08507");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(brief(first[0].report),
            "C/C T qty=1000000 cum=0 leaves=0 avg=0 'Expired: good till 20240102-10:00:01.000'");
  EXPECT_EQ(first[0].report.expireTime, "20240102-10:00:01.000");
  // The date's order lives to the end of its day.
  now = kT0 + hours(13);
  EXPECT_TRUE(quote("EURUSD", "1.08496", "1.08506").empty());
  // Thirteen hours after the start it is 23:00:00.123 on 2 January and the order is still good. At
  // fourteen hours it is 00:00:00.123 on 3 January UTC, so ExpireDate includes its whole day.
  now = kT0 + hours(14);
  const std::vector<OwnedReport> second = quote("EURUSD", "1.08497", "1.08507");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].report.ordStatus, "C");
  EXPECT_EQ(second[0].report.expireDate, "20240102");
  EXPECT_TRUE(engine.restingSymbols().empty());
  // Too late to cancel.
  const OrderAnswer late = engine.cancel("RUZU1", cancelOf("X", "T"));
  ASSERT_EQ(late.rejects.size(), 1u);
  EXPECT_EQ(late.rejects[0].text, "Too late: order T is expired");
}

// Two buys at 1.08500 from different sessions and one sell at 1.08520 rest inside one book. The
// quotes then move down and up to show which order each one reaches, at what price, and that a
// filled order is gone.
TEST_F(MatchingEngineTest, RestingOrdersFillWhenTheQuoteReachesThem) {
  place(order("B1", "1", "1000000", "1.08500"));
  place(order("B2", "1", "2000000", "1.08500"), "RUZU2");
  place(order("S1", "2", "3000000", "1.08520"));
  EXPECT_EQ(engine.restingSymbols(), std::vector<std::string>{"EURUSD"});

  EXPECT_TRUE(quote("EURUSD", "1.08492", "1.08502").empty());  // not yet
  // The ask of 1.00001 is far below the buys' limits, so they would fill here if orders were
  // matched without regard to their symbol.
  EXPECT_TRUE(quote("USDJPY", "1.0", "1.00001").empty());      // another symbol

  now += milliseconds(500);
  const std::vector<OwnedReport> fills = quote("EURUSD", "1.08490", "1.08500");
  ASSERT_EQ(fills.size(), 2u);  // both buys, in the order they came, to their owners
  EXPECT_EQ(fills[0].owner, "RUZU1");
  EXPECT_EQ(brief(fills[0].report),
            "F/2 B1 qty=1000000 cum=1000000 leaves=0 avg=1.08500 last=1000000@1.08500");
  // The start time ends in .123 and the clock moved by 500 ms, so .623 shows that a fill is
  // stamped with the time of the quote that caused it, not the time the order was placed.
  EXPECT_EQ(fills[0].report.transactTime, "20240102-10:00:00.623");
  EXPECT_EQ(fills[1].owner, "RUZU2");
  EXPECT_EQ(fills[1].report.clOrdID, "B2");
  EXPECT_EQ(fills[1].report.lastPx, "1.08500");

  EXPECT_TRUE(quote("EURUSD", "1.08480", "1.08490").empty());  // filled once only
  // The sell at 1.08520 fills at the bid of 1.08530: a resting order gets the quote's price even
  // when that is better than its limit. The trailing zero shows that fill prices keep the quote's
  // own text.
  const std::vector<OwnedReport> sell = quote("EURUSD", "1.08530", "1.08540");
  ASSERT_EQ(sell.size(), 1u);
  EXPECT_EQ(brief(sell[0].report),
            "F/2 S1 qty=3000000 cum=3000000 leaves=0 avg=1.08530 last=3000000@1.08530");
  EXPECT_TRUE(engine.restingSymbols().empty());
}

TEST_F(MatchingEngineTest, BadQuotesAreIgnored) {
  place(order("B1", "1", "1000000", "1.08500"));
  // The pairs are a locked quote, a crossed one, a zero bid, a bid that is not a number and a
  // missing ask. In the first four the ask is at or below 1.08500, so accepting one of them would
  // fill B1 and fail the check.
  for (const auto& q : std::vector<std::pair<const char*, const char*>>{{"1.08400", "1.08400"},
                                                                        {"1.08490", "1.08480"},
                                                                        {"0", "1.08"},
                                                                        {"x", "1.08"},
                                                                        {"1.08", ""}}) {
    SCOPED_TRACE(std::string(q.first) + " / " + q.second);
    EXPECT_TRUE(quote("EURUSD", q.first, q.second).empty());
  }
  // The last good quote still prices a market order.
  EXPECT_EQ(place(order("M1", "2", "1"))[1],
            "F/2 M1 qty=1 cum=1 leaves=0 avg=1.08495 last=1@1.08495");
  // A symbol only a bad quote named stays unknown.
  quote("XAUUSD", "0", "1");
  EXPECT_EQ(engine.newOrder("RUZU1", with(order("X", "1", "1"), &OrderRequest::symbol, "XAUUSD"))
                .reports[0]
                .ordRejReason,
            "1");
}

// A replace gives the order a new ClOrdID and new terms but keeps its orderID. Each further
// replace names the latest ClOrdID as its original. After the "5" report the new terms are matched
// against the current quote, just as for a new order.
TEST_F(MatchingEngineTest, ReplaceChangesARestingOrder) {
  place(order("L1", "1", "1000000", "1.08000", "1"));
  const std::string orderID =
      engine.status("RUZU1", StatusRequest{"L1", "", "EURUSD", "1"}).orderID;

  OrderRequest r = order("L2", "1", "3000000", "1.08100", "1");
  r.origClOrdID = "L1";
  OrderAnswer a = engine.replace("RUZU1", r);
  EXPECT_TRUE(a.rejects.empty());
  EXPECT_EQ(briefs(a.reports),
            std::vector<std::string>{"5/0 L2 qty=3000000 cum=0 leaves=3000000 avg=0 orig=L1"});
  EXPECT_EQ(a.reports[0].orderID, orderID);
  EXPECT_EQ(a.reports[0].price, "1.081");

  // Replaced with a price that crosses: replaced, then filled at once.
  r = order("L3", "1", "3000000", "1.09", "1");
  r.origClOrdID = "L2";
  a = engine.replace("RUZU1", r);
  EXPECT_EQ(briefs(a.reports),
            (std::vector<std::string>{
                "5/0 L3 qty=3000000 cum=0 leaves=3000000 avg=0 orig=L2",
                "F/2 L3 qty=3000000 cum=3000000 leaves=0 avg=1.08505 last=3000000@1.08505"}));
  EXPECT_TRUE(engine.restingSymbols().empty());

  // Replaced into an IOC that cannot fill: replaced, then canceled.
  place(order("L4", "2", "1000000", "1.09"));
  // A sell limit of 1.0851 is above the bid of 1.08495, so it cannot fill, and IOC does not let it
  // rest. The order that had been resting as L4 therefore ends, under its new ID L5.
  r = order("L5", "2", "1000000", "1.0851", "3");
  r.origClOrdID = "L4";
  a = engine.replace("RUZU1", r);
  ASSERT_EQ(a.reports.size(), 2u);
  EXPECT_EQ(a.reports[1].execType, "4");
  EXPECT_EQ(a.reports[1].clOrdID, "L5");
  EXPECT_TRUE(engine.restingSymbols().empty());
}

// The report carries the cancel request's own ClOrdID and names the order's ID as the original.
// Quantity and price come from the order, and leaves drops to 0 while qty keeps the ordered
// amount.
TEST_F(MatchingEngineTest, CancelEndsARestingOrder) {
  place(order("L1", "2", "1000000", "1.09"));
  const OrderAnswer a = engine.cancel("RUZU1", cancelOf("X1", "L1", "2"));
  EXPECT_TRUE(a.rejects.empty());
  EXPECT_EQ(briefs(a.reports),
            std::vector<std::string>{"4/4 X1 qty=1000000 cum=0 leaves=0 avg=0 orig=L1"});
  EXPECT_EQ(a.reports[0].price, "1.09");
  EXPECT_TRUE(engine.restingSymbols().empty());
  // The bid is above the canceled sell's limit of 1.09, so the order would fill here if it were
  // still in the book.
  EXPECT_TRUE(quote("EURUSD", "1.09500", "1.09510").empty());  // a canceled order never fills
}

// Cancels (to 1) and replaces (to 2) of orders that cannot take them.
TEST_F(MatchingEngineTest, CancelAndReplaceRejects) {
  // Sets up one order in each state that matters: OPEN rests, DONE is filled, GONE is canceled,
  // and OTHERS rests but belongs to another session. For RUZU1 the last must look the same as an
  // ID that does not exist.
  place(order("OPEN", "1", "1000000", "1.08"));
  place(order("DONE", "1", "1000000"));  // filled
  place(order("GONE", "1", "1000000", "1.08"));
  engine.cancel("RUZU1", cancelOf("GONE-X", "GONE"));
  place(order("OTHERS", "1", "1000000", "1.08"), "RUZU2");
  struct Case {
    const char* clOrdID;
    const char* orig;
    const char* side;
    const char* want;  // after "<clOrdID> orig=<orig> ", with the order ID as O
  };
  // N5 names the ID of an earlier cancel request, which also leads to the order it canceled. In
  // the last three rows OPEN could be changed, and it is the request that is at fault: an ID
  // already in use, no ID, or the wrong side. Those rejects report the order's real status, 0.
  const Case cases[] = {
      {"N1", "NOPE", "1", "order=NONE status=8 reason=1 'Unknown order: NOPE'"},
      {"N2", "OTHERS", "1", "order=NONE status=8 reason=1 'Unknown order: OTHERS'"},
      {"N3", "DONE", "1", "order=O status=2 reason=0 'Too late: order DONE is filled'"},
      {"N4", "GONE", "1", "order=O status=4 reason=0 'Too late: order GONE is canceled'"},
      {"N5", "GONE-X", "1", "order=O status=4 reason=0 'Too late: order GONE-X is canceled'"},
      {"DONE", "OPEN", "1", "order=O status=0 reason=6 'Duplicate ClOrdID: DONE'"},
      {"", "OPEN", "1", "order=O status=0 reason=99 'Missing ClOrdID'"},
      {"N6", "OPEN", "2", "order=O status=0 reason=99 'Symbol or side does not match order OPEN'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clOrdID) + " for " + c.orig);
    OrderRequest r = order(c.clOrdID, c.side, "1000000", "1.081");
    r.origClOrdID = c.orig;
    // Elements of a braced list are evaluated in order, so the cancel runs before the replace and
    // the array matches responseTo going from "1" to "2". Both requests carry the same ClOrdID and
    // must be refused for the same reason.
    const OrderAnswer answers[] = {engine.cancel("RUZU1", cancelOf(c.clOrdID, c.orig, c.side)),
                                   engine.replace("RUZU1", r)};
    const char* responseTo = "1";
    for (const OrderAnswer& a : answers) {
      EXPECT_TRUE(a.reports.empty());
      ASSERT_EQ(a.rejects.size(), 1u);
      std::string got = brief(a.rejects[0]);
      const std::string orderID = a.rejects[0].orderID;
      // Order IDs are generated, so a real one is masked as "O" to fit the table. NONE is left
      // alone because it is itself the expected value for an unknown order.
      if (orderID != "NONE") got.replace(got.find(orderID), orderID.size(), "O");
      std::string want = std::string(c.clOrdID) + " orig=" + c.orig + " " + c.want;
      // Replacing zero characters inserts text. "status=8 reason=1" becomes "status=8 to=1
      // reason=1" for the cancel and "status=8 to=2 reason=1" for the replace, so one table row
      // serves both.
      want.replace(want.find(" reason="), 0, std::string(" to=") + responseTo);
      EXPECT_EQ(got, want);
      responseTo = "2";
    }
  }
  // A replace with terms that would be refused as an order.
  OrderRequest r = order("N7", "1", "0", "1.081");
  r.origClOrdID = "OPEN";
  const OrderAnswer a = engine.replace("RUZU1", r);
  ASSERT_EQ(a.rejects.size(), 1u);
  // The text is the same as for a new order with this quantity, but the code is 99 and not 13,
  // because this answer is a cancel reject and not an execution report.
  EXPECT_EQ(a.rejects[0].reason, "99");
  EXPECT_EQ(a.rejects[0].text, "Invalid quantity: 0");
  // OPEN is untouched by all of it.
  EXPECT_EQ(brief(engine.status("RUZU1", StatusRequest{"OPEN", "", "EURUSD", "1"})),
            "I/0 OPEN qty=1000000 cum=0 leaves=1000000 avg=0");
}

// A NewOrderSingle whose ClOrdID is known, such as a resend after a restart,
// gets the order's state and is never placed or filled again.
TEST_F(MatchingEngineTest, KnownClOrdIDIsNotANewOrder) {
  const std::vector<std::string> first = place(order("M1", "1", "1000000"));
  ASSERT_EQ(first.size(), 2u);
  place(order("L1", "1", "1000000", "1.08"));
  const std::string dupText = " 'Duplicate ClOrdID: M1 (order already known)'";
  // The same order is sent twice more, and each time there must be a single "I" report with the
  // first fill's figures, not a new acknowledgement and fill.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(
        place(order("M1", "1", "1000000")),
        std::vector<std::string>{"I/2 M1 qty=1000000 cum=1000000 leaves=0 avg=1.08505" + dupText});
  // Even with other terms: the first order stands.
  EXPECT_EQ(place(order("L1", "2", "5", "1.2")),
            std::vector<std::string>{"I/0 L1 qty=1000000 cum=0 leaves=1000000 avg=0 "
                                     "'Duplicate ClOrdID: L1 (order already known)'"});
  // One trade proves that the repeats of M1 did not fill again. The ask of 1.08000 in the next
  // check then reaches L1 and yields one fill, so the repeat of L1 did not add a second order or
  // change the first.
  EXPECT_EQ(engine.trades("RUZU1", TradeRequest{"T", "0", "0"}).reports.size(), 1u);
  EXPECT_EQ(quote("EURUSD", "1.07990", "1.08000").size(), 1u);  // L1 rests once
  // ClOrdIDs are per session: another session's M1 is a new order.
  EXPECT_EQ(place(order("M1", "2", "7"), "RUZU2").size(), 2u);
}

// Status is answered from what the session has sent, whatever became of it. An ID from before a
// replace leads to the order as it is now, and a refused order is remembered together with its
// reason text.
TEST_F(MatchingEngineTest, OrderStatus) {
  place(order("L1", "1", "1000000", "1.08"));
  OrderRequest r = order("L2", "1", "2000000", "1.07");
  r.origClOrdID = "L1";
  engine.replace("RUZU1", r);
  place(order("BAD", "1", "0"));
  const std::string orderID =
      engine.status("RUZU1", StatusRequest{"L2", "", "EURUSD", "1"}).orderID;
  struct Case {
    StatusRequest req;
    std::string want;
  };
  // The third row gives a ClOrdID nobody used along with a real orderID, and the orderID is enough
  // to find the order. BAD and NOPE both show status 8, but the text tells a refused order from
  // one that was never seen.
  const Case cases[] = {
      {{"L2", "", "EURUSD", "1"}, "I/0 L2 qty=2000000 cum=0 leaves=2000000 avg=0"},
      {{"L1", "", "EURUSD", "1"}, "I/0 L2 qty=2000000 cum=0 leaves=2000000 avg=0"},  // older ID
      {{"??", orderID, "EURUSD", "1"}, "I/0 L2 qty=2000000 cum=0 leaves=2000000 avg=0"},
      {{"BAD", "", "EURUSD", "1"}, "I/8 BAD qty=0 cum=0 leaves=0 avg=0 'Invalid quantity: 0'"},
      {{"NOPE", "", "GBPUSD", "2"}, "I/8 NOPE qty=0 cum=0 leaves=0 avg=0 'Unknown order: NOPE'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.clOrdID);
    const ExecReport s = engine.status("RUZU1", c.req);
    EXPECT_EQ(brief(s), c.want);
    EXPECT_FALSE(s.execID.empty());
    EXPECT_EQ(s.transactTime, "20240102-10:00:00.123");
  }
  // With no order to describe, the symbol and side are echoed from the request and the order ID is
  // NONE.
  const ExecReport unknown = engine.status("RUZU1", StatusRequest{"NOPE", "", "GBPUSD", "2"});
  EXPECT_EQ(unknown.orderID, "NONE");
  EXPECT_EQ(unknown.symbol, "GBPUSD");
  EXPECT_EQ(unknown.side, "2");
  // Another session does not see RUZU1's orders.
  EXPECT_EQ(engine.status("RUZU2", StatusRequest{"L2", "", "EURUSD", "1"}).ordStatus, "8");
}

// Positions are built from fills, per session, account and symbol. X1 is in another account, X2 in
// another session, and X3 never fills, so none of them may count. ACC is left with 4M bought and
// 1M sold in EURUSD, and 2M sold in USDJPY.
TEST_F(MatchingEngineTest, PositionsNetTheFillsOfAnAccount) {
  place(order("B1", "1", "1000000"));  // 1.08505
  quote("EURUSD", "1.08600", "1.08610");
  place(order("B2", "1", "3000000"));  // 1.08610
  place(order("S1", "2", "1000000"));  // 1.08600
  OrderRequest jpy = order("J1", "2", "2000000");
  jpy.symbol = "USDJPY";
  place(jpy);  // 149.995
  place(with(order("X1", "1", "9"), &OrderRequest::account, "OTHER"));
  place(order("X2", "1", "9"), "RUZU2");  // another session
  place(order("X3", "1", "9", "1.0"));    // resting: no fill

  const PositionAnswer a =
      engine.positions("RUZU1", PositionRequest{"P1", "0", "ACC", "1", "20240102"});
  EXPECT_EQ(a.ack.posReqID, "P1");
  EXPECT_EQ(a.ack.posReqResult, "0");
  EXPECT_EQ(a.ack.posReqStatus, "0");
  // One report for each symbol traded in the account: EURUSD and USDJPY. The same total is
  // repeated on the reports themselves.
  EXPECT_EQ(a.ack.totalNumPosReports, "2");
  EXPECT_EQ(a.ack.account, "ACC");
  EXPECT_EQ(a.ack.accountType, "1");
  ASSERT_EQ(a.reports.size(), 2u);
  // Long 3M; the entry is the average of the buys: (1M x 1.08505 + 3M x 1.08610) / 4M.
  const PositionReport& eur = a.reports[0];
  EXPECT_EQ(eur.symbol, "EURUSD");
  EXPECT_EQ(eur.longQty, "3000000");
  EXPECT_EQ(eur.shortQty, "0");
  // The sale of 1M at 1.08600 lowers the quantity but not the entry price: (1.08505 + 3 x 1.08610)
  // / 4 = 4.34335 / 4 = 1.0858375.
  EXPECT_EQ(eur.settlPrice, "1.0858375");
  EXPECT_EQ(eur.priorSettlPrice, "1.0858375");
  EXPECT_EQ(eur.posReqID, "P1");
  EXPECT_EQ(eur.posReqResult, "0");
  EXPECT_EQ(eur.totalNumPosReports, "2");
  EXPECT_EQ(eur.clearingBusinessDate, "20240102");
  EXPECT_EQ(eur.account, "ACC");
  EXPECT_EQ(eur.accountType, "1");
  const PositionReport& jp = a.reports[1];
  EXPECT_EQ(jp.symbol, "USDJPY");
  EXPECT_EQ(jp.longQty, "0");
  EXPECT_EQ(jp.shortQty, "2000000");
  // For a net short the entry comes from the sells, here a single one at the bid of 149.995.
  EXPECT_EQ(jp.settlPrice, "149.995");
  // The acknowledgement and the two reports each need an ID of their own, so the set must end up
  // with three entries.
  std::set<std::string> ids{a.ack.posMaintRptID, eur.posMaintRptID, jp.posMaintRptID};
  EXPECT_EQ(ids.size(), 3u);

  // Flat after an equal sell: a report with nothing held.
  place(with(order("F1", "1", "5"), &OrderRequest::account, "FLAT"));
  place(with(order("F2", "2", "5"), &OrderRequest::account, "FLAT"));
  const PositionAnswer flat =
      engine.positions("RUZU1", PositionRequest{"P2", "0", "FLAT", "1", ""});
  // An account that has traded and is now flat still gets one report per symbol, with zero
  // quantities and a zero price. That differs from an account without fills, which gets no reports
  // and result 2.
  ASSERT_EQ(flat.reports.size(), 1u);
  EXPECT_EQ(
      flat.reports[0].longQty + "/" + flat.reports[0].shortQty + "/" + flat.reports[0].settlPrice,
      "0/0/0");
  EXPECT_EQ(flat.reports[0].clearingBusinessDate, "20240102");  // today, when not given
}

// A request that yields no reports is still acknowledged. An account without positions is a valid
// request with nothing to show (result 2, status 0), while an unsupported request type is turned
// down (result 4, status 2).
TEST_F(MatchingEngineTest, PositionRequestsWithoutReports) {
  struct Case {
    PositionRequest req;
    const char* result;
    const char* status;
    const char* text;
  };
  place(order("B1", "1", "1000000"));
  const Case cases[] = {
      {{"P1", "0", "NOBODY", "1", "20240102"}, "2", "0", "No positions for account NOBODY"},
      {{"P2", "1", "ACC", "1", "20240102"}, "4", "2", "Only PosReqType 0 (positions) is supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PositionAnswer a = engine.positions("RUZU1", c.req);
    EXPECT_TRUE(a.reports.empty());
    EXPECT_EQ(a.ack.posReqResult, c.result);
    EXPECT_EQ(a.ack.posReqStatus, c.status);
    EXPECT_EQ(a.ack.totalNumPosReports, "0");
    EXPECT_EQ(a.ack.text, c.text);
    EXPECT_EQ(a.ack.posReqID, c.req.posReqID);
    EXPECT_FALSE(a.ack.posMaintRptID.empty());
  }
  // RUZU2 holds nothing in ACC: positions are per session.
  EXPECT_EQ(engine.positions("RUZU2", PositionRequest{"P3", "0", "ACC", "1", ""}).ack.posReqResult,
            "2");
}

// Collects the execution reports as the fills happen, then expects the trade reports to repeat
// them in the same order. One fill comes from a new order and the other from a later quote, so
// both ways of filling have to be recorded.
TEST_F(MatchingEngineTest, TradeCaptureReportsEveryFill) {
  std::vector<ExecReport> fills;
  // The fill is the last report of an order that executes at once, after its acknowledgement.
  auto fillOf = [&](const OrderAnswer& a) { fills.push_back(a.reports.back()); };
  fillOf(engine.newOrder("RUZU1", order("B1", "1", "1000000")));
  now += std::chrono::hours(24);
  place(order("S1", "2", "2000000", "1.09"));
  // at(0) throws if the quote fills nothing, which fails the test cleanly, where [0] on an empty
  // vector would be undefined behaviour.
  fills.push_back(quote("EURUSD", "1.09000", "1.09010").at(0).report);
  place(order("X1", "1", "5"), "RUZU2");

  const TradeAnswer a = engine.trades("RUZU1", TradeRequest{"TR1", "0", "0"});
  EXPECT_EQ(a.ack.tradeRequestID, "TR1");
  EXPECT_EQ(a.ack.tradeRequestType, "0");
  EXPECT_EQ(a.ack.subscriptionRequestType, "0");
  EXPECT_EQ(a.ack.totNumTradeReports, "2");
  EXPECT_EQ(a.ack.result, "0");
  EXPECT_EQ(a.ack.status, "0");
  ASSERT_EQ(a.reports.size(), 2u);
  // The clock moved 24 hours between the two fills, so the trade date must come from the time of
  // each fill and not from the time of the request.
  const char* dates[] = {"20240102", "20240103"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TradeReport& t = a.reports[i];
    const ExecReport& f = fills[i];
    EXPECT_EQ(t.execID, f.execID);
    EXPECT_EQ(t.orderID, f.orderID);
    EXPECT_EQ(t.clOrdID, f.clOrdID);
    EXPECT_EQ(t.side, f.side);
    EXPECT_EQ(t.lastQty, f.lastQty);
    EXPECT_EQ(t.lastPx, f.lastPx);
    EXPECT_EQ(t.transactTime, f.transactTime);
    EXPECT_EQ(t.tradeDate, dates[i]);
    EXPECT_EQ(t.symbol, "EURUSD");
    EXPECT_EQ(t.account, "ACC");
    EXPECT_EQ(t.tradeRequestID, "TR1");
    EXPECT_EQ(t.totNumTradeReports, "2");
  }
  // The limit was sent as "1.09", so this text is the bid's own, carried unchanged from the quote
  // through the fill into the trade report.
  EXPECT_EQ(a.reports[1].lastPx, "1.09000");
  EXPECT_NE(a.reports[0].tradeReportID, a.reports[1].tradeReportID);

  struct Case {
    TradeRequest req;
    const char* result;
    const char* text;
  };
  // A refusal is an acknowledgement with status 2, a total of 0 and an explanation. It sends no
  // trades even though this session has two.
  const Case refused[] = {
      {{"TR2", "1", "0"}, "8", "Only TradeRequestType 0 (all trades) is supported"},
      {{"TR3", "0", "1"}, "99", "Only snapshots (SubscriptionRequestType 0) are supported"},
  };
  for (const Case& c : refused) {
    const TradeAnswer r = engine.trades("RUZU1", c.req);
    EXPECT_TRUE(r.reports.empty());
    EXPECT_EQ(r.ack.result, c.result);
    EXPECT_EQ(r.ack.status, "2");
    EXPECT_EQ(r.ack.totNumTradeReports, "0");
    EXPECT_EQ(r.ack.text, c.text);
  }
  // No SubscriptionRequestType is a snapshot; no trades is a good answer with none.
  EXPECT_EQ(engine.trades("RUZU1", TradeRequest{"TR4", "0", ""}).reports.size(), 2u);
  const TradeAnswer none = engine.trades("RUZU3", TradeRequest{"TR5", "0", "0"});
  EXPECT_EQ(none.ack.result + "/" + none.ack.status + "/" + none.ack.totNumTradeReports, "0/0/0");
}

// The list is made of the symbols that have been quoted: the fixture's two and the two added here.
// They come out in alphabetical order, not in the order they were quoted; "EUR/GBP" precedes
// "EURUSD" because a slash sorts before letters.
TEST_F(MatchingEngineTest, SecurityList) {
  quote("EUR/GBP", "0.85", "0.86");
  quote("GOLD", "2000", "2001");
  struct Case {
    SecurityRequest req;
    const char* result;
    std::string securities;  // "SYMBOL:CURRENCY ..."
    const char* text;
  };
  // The currency is the second one of the pair, with or without a slash. GOLD is not a pair, so
  // its currency is empty and it prints as "GOLD:". Each entry ends in a space because the loop
  // below adds one after each.
  const Case cases[] = {
      {{"S1", "4", ""}, "0", "EUR/GBP:GBP EURUSD:USD GOLD: USDJPY:JPY ", ""},
      {{"S2", "0", "USDJPY"}, "0", "USDJPY:JPY ", ""},
      {{"S3", "0", "XYZ"}, "2", "", "Unknown symbol: XYZ"},
      {{"S4", "2", ""},
       "1",
       "",
       "Only SecurityListRequestType 0 (one symbol) and 4 (all securities) are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.securityReqID);
    const SecurityList l = engine.securities(c.req);
    EXPECT_EQ(l.securityReqID, c.req.securityReqID);
    EXPECT_FALSE(l.securityResponseID.empty());
    EXPECT_EQ(l.result, c.result);
    EXPECT_EQ(l.text, c.text);
    std::string got;
    for (const SecurityEntry& e : l.securities) got += e.symbol + ":" + e.currency + " ";
    EXPECT_EQ(got, c.securities);
  }
}

// Parsing accepts an optional sign, digits and at most one point, with at least one digit on
// either side of it. The refused forms include several that std::stod would take, such as "1e6",
// "0x10", " 1", "inf" and "nan".
TEST(Decimals, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"12", true, 12},  {"-0.5", true, -0.5}, {"+3", true, 3},    {"1.08510", true, 1.0851},
      {".5", true, 0.5}, {"5.", true, 5},      {"", false, 0},     {"-", false, 0},
      {".", false, 0},   {"1e6", false, 0},    {"0x10", false, 0}, {"1.2.3", false, 0},
      {" 1", false, 0},  {"1 ", false, 0},     {"inf", false, 0},  {"nan", false, 0},
      {"1,5", false, 0}, {"--1", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects -99, so a parse that reports success without storing a value fails the
    // comparison below. After a refused parse the value is not checked.
    double v = -99;
    EXPECT_EQ(parseDecimal(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(formatDecimal(1000000), "1000000");
  EXPECT_EQ(formatDecimal(1.5), "1.5");
  EXPECT_EQ(formatDecimal(1.08510), "1.0851");
  // Formatting rounds to eight decimals, drops trailing zeros and does not use an exponent, so
  // 1e12 is written out in full. A tiny negative such as -0.000000001 rounds to zero and must
  // print as "0", without a minus sign.
  EXPECT_EQ(formatDecimal(1.0851666666666), "1.08516667");
  EXPECT_EQ(formatDecimal(0), "0");
  EXPECT_EQ(formatDecimal(-0.000000001), "0");
  EXPECT_EQ(formatDecimal(1e12), "1000000000000");
}

}  // namespace
}  // namespace lpsim
