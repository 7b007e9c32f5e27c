// Trading through the gateway against lp_simulator's matching engine (a
// child process, QuickFIX as acceptor): orders filled, resting, replaced,
// canceled and rejected; order status, positions, trade capture and security
// lists answered; a subscription ended; an order resent as a possible
// duplicate. Each test ends (EngineFixture::TearDown) by checking that the
// engine rejected nothing we sent and expects our next number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "fix/codec/message.h"
#include "support/engine_fixture.h"

namespace fix::testing {
namespace {

const std::string kSentOrder = "[FIX] Sent NewOrderSingle to " + kEngineName + ": ";

NewOrder marketBuy(double qty = 1000000) {
  return NewOrder{.side = Side::kBuy, .Quantity = qty, .Symbol = "EURUSD"};
}

class TradingTest : public EngineFixture {
 protected:
  // Starts a still engine (prices stand, so resting limits stay resting)
  // and logs in.
  void startTrading(std::vector<std::string> engineArgs = {"--rate", "0"}) {
    startEngine(std::move(engineArgs));
    makeInteropGateway();
    logIn();
  }

  // The next record of the queue, waiting up to one step.
  template <typename T>
  std::optional<T> next(QueueReader<T>& queue) {
    return queue.takeUntil(std::chrono::steady_clock::now() + kEngineStep);
  }
  std::optional<ExecutionReport> nextReport() { return next(gw->GetExecReports()); }
  std::optional<OrderStatus> nextStatus() { return next(gw->GetOrderStatuses()); }

  // Takes the next execution report and its order status record, and checks
  // that both say the same of the order.
  ExecutionReport expectReport(const std::string& execType, const std::string& ordStatus) {
    auto er = nextReport();
    EXPECT_TRUE(er.has_value()) << "no " << execType << " report";
    if (!er) return {};
    EXPECT_EQ(er->ExecType, execType);
    EXPECT_EQ(er->OrdStatus, ordStatus);
    EXPECT_EQ(er->SessionID, "RUZU2");
    auto st = nextStatus();
    EXPECT_TRUE(st.has_value());
    if (st) {
      EXPECT_EQ(st->OrdStatus, ordStatus);
      EXPECT_EQ(st->OrderID, er->OrderID);
      EXPECT_EQ(st->CumQty, er->CumQty);
      EXPECT_EQ(st->SessionID, "RUZU2");
    }
    return *er;
  }

  // A market buy of EURUSD filled: its ClOrdID.
  std::string fillMarketOrder(double qty = 1000000) {
    auto id = gw->SendOrder("RUZU2", marketBuy(qty));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    expectReport("NEW", "NEW");
    expectReport("FILLED", "FILLED");
    return id.value_or("");
  }

  // The engine's log lines of our messages of this type that carry the tag
  // with this value.
  std::vector<std::string> engineGot(std::string_view msgType, std::string_view tag,
                                     std::string_view value) {
    std::vector<std::string> out;
    for (const std::string& line : engineMessages(simDir.path(), msgType)) {
      if (extractTag(line, "49") == "RUZU2" && extractTag(line, tag) == value) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Incremental refreshes received for the request.
  size_t refreshes(const std::string& mdReqID) {
    size_t n = 0;
    for (const std::string& line : log.lines()) {
      n += line.find("|35=X|") != std::string::npos &&
           line.find("|262=" + mdReqID + "|") != std::string::npos;
    }
    return n;
  }

  // The MsgSeqNum our log gives for the order.
  int64_t orderSeqNum(const std::string& clOrdID) {
    const std::regex sent("Sent NewOrderSingle to .*: ClOrdID=" + clOrdID + ", .*SeqNum=([0-9]+)");
    std::smatch m;
    for (const std::string& line : log.lines()) {
      if (std::regex_search(line, m, sent)) return std::stoll(m[1].str());
    }
    return -1;
  }
};

TEST_F(TradingTest, MarketOrderIsFilled) {
  startTrading();
  auto id = gw->SendOrder("RUZU2", marketBuy());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("RUZU2-[0-9a-z]+-[0-9]+"))) << *id;
  EXPECT_TRUE(log.contains(kSentOrder + "ClOrdID=" + *id +
                           ", Side=BUY, Qty=1000000, Symbol=EURUSD, OrdType=MARKET, TIF=DAY, "
                           "Account=00000, SeqNum=2"));

  const ExecutionReport acked = expectReport("NEW", "NEW");
  EXPECT_EQ(acked.ClOrdID, *id);
  EXPECT_EQ(acked.CumQty, 0);
  EXPECT_EQ(acked.LeavesQty, 1000000);
  const ExecutionReport filled = expectReport("FILLED", "FILLED");
  EXPECT_EQ(filled.ClOrdID, *id);
  EXPECT_EQ(filled.Symbol, "EURUSD");
  EXPECT_EQ(filled.Side, "1");
  EXPECT_EQ(filled.OrderQty, 1000000);
  EXPECT_EQ(filled.CumQty, 1000000);
  EXPECT_EQ(filled.LeavesQty, 0);
  EXPECT_EQ(filled.Volume, 1000000);
  EXPECT_GT(filled.AvgPx, 1);
  EXPECT_EQ(filled.AvgPx, filled.Price);
  EXPECT_EQ(filled.Account, "00000");

  auto state = gw->OrderState(*id);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->OrdStatus, "FILLED");
  EXPECT_EQ(state->ClOrdID, *id);
  EXPECT_EQ(state->OrderID, filled.OrderID);
  EXPECT_EQ(state->OrdType, "1");
  EXPECT_EQ(state->AvgPx, filled.AvgPx);
  EXPECT_EQ(state->LeavesQty, 0);

  // What went on the wire, as the engine logged it.
  const auto d = engineGot("D", "11", *id);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(extractTag(d[0], "38"), "1000000");
  EXPECT_EQ(extractTag(d[0], "40"), "1");
  EXPECT_EQ(d[0].find("\x01"
                      "44="),
            std::string::npos);  // no Price
  EXPECT_EQ(extractTag(d[0], "59"), "0");
  EXPECT_EQ(extractTag(d[0], "1"), "00000");
}

TEST_F(TradingTest, LimitOrderRestsIsReplacedAndCanceled) {
  startTrading();
  // Far below the offer: it rests.
  NewOrder order{.side = Side::kBuy,
                 .Quantity = 1000000,
                 .Symbol = "EURUSD",
                 .Price = 1.00001,
                 .TIF = TimeInForce::kGoodTillCancel};
  auto first = gw->SendOrder("RUZU2", order);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(gw->OrderState(*first).has_value());  // known from the moment it is sent
  EXPECT_TRUE(log.contains(kSentOrder + "ClOrdID=" + *first +
                           ", Side=BUY, Qty=1000000, Symbol=EURUSD, OrdType=LIMIT, "
                           "Price=1.00001, TIF=GTC, Account=00000, SeqNum=2"));
  expectReport("NEW", "NEW");
  EXPECT_EQ(gw->OrderState(*first)->OrdStatus, "NEW");

  auto second = gw->ReplaceOrder("RUZU2", *first, OrderChange{.Quantity = 2000000, .Price = 1.01});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(*second, *first);
  const ExecutionReport replaced = expectReport("5", "NEW");
  EXPECT_EQ(replaced.ClOrdID, *second);
  EXPECT_EQ(replaced.OrigClOrdID, *first);
  EXPECT_EQ(replaced.OrderQty, 2000000);
  for (const std::string& id : {*first, *second}) {
    SCOPED_TRACE(id);
    auto state = gw->OrderState(id);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->ClOrdID, *second);
    EXPECT_EQ(state->OrdStatus, "NEW");
    EXPECT_EQ(state->OrderQty, 2000000);
    EXPECT_EQ(state->Price, 1.01);
  }
  const auto g = engineGot("G", "11", *second);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(extractTag(g[0], "41"), *first);
  EXPECT_EQ(extractTag(g[0], "44"), "1.01");
  EXPECT_EQ(extractTag(g[0], "38"), "2000000");
  EXPECT_EQ(extractTag(g[0], "59"), "1");  // kept from the order

  // Canceled by its first ClOrdID: the request names the latest.
  auto cancel = gw->CancelOrder("RUZU2", *first);
  ASSERT_TRUE(cancel.has_value()) << cancel.error().message();
  const ExecutionReport canceled = expectReport("CANCELED", "CANCELED");
  EXPECT_EQ(canceled.ClOrdID, *cancel);
  EXPECT_EQ(canceled.OrigClOrdID, *second);
  EXPECT_EQ(canceled.LeavesQty, 0);
  for (const std::string& id : {*first, *second, *cancel}) {
    SCOPED_TRACE(id);
    auto state = gw->OrderState(id);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->OrdStatus, "CANCELED");
    EXPECT_EQ(state->CumQty, 0);
  }
  const auto f = engineGot("F", "11", *cancel);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(extractTag(f[0], "41"), *second);
  EXPECT_EQ(extractTag(f[0], "38"), "2000000");

  // Canceling again: the engine refuses with a cancel reject, which moves
  // the state too.
  ASSERT_TRUE(gw->CancelOrder("RUZU2", *second).has_value());
  ASSERT_TRUE(log.waitFor("[FIX] OrderCancelReject from " + kEngineName));
  auto st = nextStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->OrdStatus, "CANCELED");
  EXPECT_FALSE(st->Text.empty());
  EXPECT_EQ(gw->OrderState(*second)->Text, st->Text);
}

TEST_F(TradingTest, UnknownSymbolIsRejected) {
  startTrading();
  NewOrder order = marketBuy();
  order.Symbol = "XAUXAG";
  auto id = gw->SendOrder("RUZU2", order);
  ASSERT_TRUE(id.has_value());
  const ExecutionReport rejected = expectReport("REJECTED", "REJECTED");
  EXPECT_EQ(rejected.ClOrdID, *id);
  EXPECT_EQ(rejected.Text, "Unknown symbol: XAUXAG");
  auto state = gw->OrderState(*id);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->OrdStatus, "REJECTED");
  EXPECT_EQ(state->Text, "Unknown symbol: XAUXAG");
}

TEST_F(TradingTest, StatusPositionsAndTradesComeBackAsRecords) {
  startTrading();
  const std::string id = fillMarketOrder(1500000);

  auto asked = gw->RequestOrderStatus("RUZU2", id);
  ASSERT_TRUE(asked.has_value()) << asked.error().message();
  EXPECT_EQ(*asked, id);
  const ExecutionReport status = expectReport("I", "FILLED");
  EXPECT_EQ(status.ClOrdID, id);
  EXPECT_EQ(status.CumQty, 1500000);

  auto posReqID = gw->RequestPositions("RUZU2");
  ASSERT_TRUE(posReqID.has_value()) << posReqID.error().message();
  auto pos = next(gw->GetPositions());
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->PosReqID, *posReqID);
  EXPECT_EQ(pos->Symbol, "EURUSD");
  EXPECT_EQ(pos->Side, "BUY");
  EXPECT_EQ(pos->Volume, 1500000);
  EXPECT_EQ(pos->Account, "00000");
  EXPECT_EQ(pos->SessionID, "RUZU2");
  const auto an = engineGot("AN", "710", *posReqID);
  ASSERT_EQ(an.size(), 1u);
  EXPECT_EQ(extractTag(an[0], "715"), sendingTimeNow().substr(0, 8));  // today, UTC
  EXPECT_EQ(extractTag(an[0], "1"), "00000");

  auto tradeReqID = gw->RequestTradeCaptureReports("RUZU2");
  ASSERT_TRUE(tradeReqID.has_value()) << tradeReqID.error().message();
  EXPECT_NE(*tradeReqID, *posReqID);
  auto trade = next(gw->GetTrades());
  ASSERT_TRUE(trade.has_value());
  EXPECT_EQ(trade->ClOrdID, id);
  EXPECT_EQ(trade->OrderID, status.OrderID);
  EXPECT_EQ(trade->Side, "BUY");
  EXPECT_EQ(trade->Volume, 1500000);
  EXPECT_EQ(trade->Price, status.AvgPx);
  EXPECT_TRUE(log.waitFor("[FIX] TradeCaptureReportAck from " + kEngineName +
                          ": TradeReqID=" + *tradeReqID));
}

TEST_F(TradingTest, SecurityListArrivesAsARecord) {
  startTrading();
  auto id = gw->RequestSecurityList("RUZU2");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto list = next(gw->GetSecurityLists());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->SecurityReqID, *id);
  EXPECT_EQ(list->Result, "0");
  EXPECT_EQ(list->SessionID, "RUZU2");
  ASSERT_EQ(list->Securities.size(), 9u);  // the engine's known pairs
  auto eurusd = std::find_if(list->Securities.begin(), list->Securities.end(),
                             [](const Security& sec) { return sec.Symbol == "EURUSD"; });
  ASSERT_NE(eurusd, list->Securities.end());
  EXPECT_EQ(eurusd->SecurityType, "FXSPOT");
  EXPECT_EQ(eurusd->Currency, "USD");
  EXPECT_TRUE(log.contains("[FIX] SecurityList from " + kEngineName + ": SecurityReqID=" + *id +
                           ", Result=0, Securities=9, Text="));
}

// The engine streams EURUSD until the unsubscribe; GBPUSD, subscribed
// after it, marks when every EURUSD refresh the engine had under way must
// have arrived.
TEST_F(TradingTest, UnsubscribeStopsTheStream) {
  startTrading({"--rate", "50"});
  const std::string eur = subscribeEURUSD();
  expectSnapshot(eur);
  ASSERT_TRUE(waitUntil([&] { return refreshes(eur) > 0; }));

  ASSERT_TRUE(gw->UnsubscribeMarketData("RUZU2", "EURUSD").has_value());
  EXPECT_TRUE(log.contains("[FIX] Sent MarketDataRequest to " + kEngineName + ": MDReqID=" + eur +
                           ", Symbol=EURUSD, SubscriptionRequestType=2, SeqNum=3"));
  ASSERT_TRUE(sim->waitForLine("[LP] Unsubscribed RUZU2 MDReqID=" + eur + ": 1 subscription(s)",
                               kEngineStep))
      << sim->output();
  EXPECT_EQ(gw->subscriptions().byMDReqID().count(eur), 0u);
  EXPECT_EQ(gw->subscriptions().bySymbol().count("EURUSD"), 0u);
  EXPECT_EQ(s->latestMarketDataRequest("EURUSD"), "");  // a reconnect does not send it again
  auto again = gw->UnsubscribeMarketData("RUZU2", "EURUSD");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "not subscribed: EURUSD");

  auto gbp = gw->SubscribeMarketData("RUZU2", "GBPUSD");
  ASSERT_TRUE(gbp.has_value());
  ASSERT_TRUE(waitUntil([&] { return refreshes(*gbp) >= 3; }));
  // No EURUSD refresh after the GBPUSD snapshot.
  bool marked = false;
  for (const std::string& line : log.lines()) {
    if (line.find("|35=W|") != std::string::npos &&
        line.find("|262=" + *gbp) != std::string::npos) {
      marked = true;
    }
    if (marked) {
      EXPECT_EQ(line.find("|262=" + eur + "|"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(marked);
}

// The engine loses our recent numbers (its store rewound while it runs, as
// after a failover to an older copy) but not its order book: at the next
// logon it asks for our order again, gets it as a possible duplicate, and
// answers it as an order it knows, never with a second fill.
TEST_F(TradingTest, ResentOrderIsAPossibleDuplicateTheEngineAccepts) {
  startTrading({"--rate", "0", "--refresh-on-logon"});
  const std::string id = fillMarketOrder();
  const int64_t orderSeq = orderSeqNum(id);
  ASSERT_EQ(orderSeq, 2);
  logOut();

  const std::string seqFile = simDir.file("FIX.4.4-RUZU-RUZU2.seqnums");
  long sender = 0, target = 0;
  ASSERT_EQ(std::sscanf(readFile(seqFile).value_or("").c_str(), "%ld : %ld", &sender, &target), 2);
  char rewound[64];
  std::snprintf(rewound, sizeof rewound, "%010ld : %010ld", sender, static_cast<long>(orderSeq));
  writeFile(seqFile, rewound);

  logIn();
  ASSERT_TRUE(log.waitFor("[FIX] Resent message " + std::to_string(orderSeq) + " to " + kEngineName,
                          kEngineStep));
  const ExecutionReport known = expectReport("I", "FILLED");
  EXPECT_EQ(known.ClOrdID, id);
  EXPECT_EQ(known.Text, "Duplicate ClOrdID: " + id + " (order already known)");
  EXPECT_EQ(known.CumQty, 1000000);
  EXPECT_EQ(gw->OrderState(id)->OrdStatus, "FILLED");

  // The copy kept its number and carried PossDupFlag and, as
  // OrigSendingTime, the SendingTime of the original.
  const auto d = engineGot("D", "11", id);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].find("\x01"
                      "43="),
            std::string::npos);
  EXPECT_EQ(extractTag(d[1], "43"), "Y");
  EXPECT_EQ(extractTag(d[1], "34"), std::to_string(orderSeq));
  EXPECT_EQ(extractTag(d[1], "122"), extractTag(d[0], "52"));
  // The engine's answer can reach us before its own line for the copy
  // reaches its standard error.
  const std::string orderLine = "[LP] NewOrderSingle from RUZU2: ClOrdID=" + id;
  EXPECT_TRUE(sim->waitForCount(orderLine, 2, kEngineStep));
  EXPECT_EQ(sim->countLines(orderLine), 2u);
  EXPECT_EQ(sim->countLines("PossDupFlag=Y"), 1u);
  // One fill in all.
  size_t ourFills = 0;
  for (const std::string& line : engineMessages(simDir.path(), "8")) {
    ourFills += extractTag(line, "11") == id && extractTag(line, "150") == "F";
  }
  EXPECT_EQ(ourFills, 1u);
}

}  // namespace
}  // namespace fix::testing
