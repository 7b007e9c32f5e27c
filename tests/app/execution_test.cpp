// Execution reports into execReports (a put that waits, never drops) and
// order cancel rejects (logged); both move the order's state, a copy of
// which goes on orderStatuses.
#include <atomic>
#include <future>
#include <thread>

#include "fix/app/decoders.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using namespace std::chrono_literals;
using ExecutionTest = DecoderFixture;

// Each record field has its own tag: ExecType comes from 150 (F) and not from 39, Volume from 32,
// Price from 31, and LPOrderID from 17, while 37 gives OrderID.
TEST_F(ExecutionTest, FillBecomesRecordAndLogLine) {
  const Time before = std::chrono::system_clock::now();
  gw->handleExecutionReport(
      direct, *s,
      MessageView(fixMsg("35=8|34=4|37=ORD-1|11=CL-1|17=EXEC-9|150=F|39=2|"
                         "55=EURUSD|54=1|32=1000000|31=1.08512|58=partly done|")));
  const Time after = std::chrono::system_clock::now();

  auto got = drain(gw->GetExecReports());
  ASSERT_EQ(got.size(), 1u);
  const ExecutionReport& er = got[0];
  EXPECT_EQ(er.OrderID, "ORD-1");
  EXPECT_EQ(er.ExecType, "FILLED");
  EXPECT_EQ(er.Symbol, "EURUSD");
  EXPECT_EQ(er.Side, "1");  // the FIX code, not a word
  EXPECT_EQ(er.Volume, 1000000);
  // Compared exactly: the parsed text must give the same double as the literal, with no rounding
  // left over from the conversion.
  EXPECT_EQ(er.Price, 1.08512);
  EXPECT_EQ(er.LPOrderID, "EXEC-9");
  EXPECT_EQ(er.Text, "partly done");
  // The message carries no time, so the record's Timestamp can only be bounded by clock readings
  // taken on either side of the call.
  EXPECT_GE(er.Timestamp, before);
  EXPECT_LE(er.Timestamp, after);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] Execution Report from RUZU Market Data "
                                                  "Feed: FILLED 1 EURUSD @ 1.08512"});
}

// A code gets its word only when the whole value matches: "00" is not "0" and "f" is not "F", so
// both pass through as received. The last row has tag 1150, which ends in 150 but must not be read
// as it, so ExecType stays empty.
TEST_F(ExecutionTest, ExecTypeMapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"150=0|", "NEW"},      {"150=2|", "FILLED"},   {"150=F|", "FILLED"},
      {"150=4|", "CANCELED"}, {"150=8|", "REJECTED"}, {"150=1|", "1"},
      {"150=f|", "f"},        {"150=00|", "00"},      {"", ""},
      {"150=|", ""},          {"1150=0|", ""},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    // The lines are compared as a whole list below, so those of the previous row have to go first.
    log.clear();
    gw->handleExecutionReport(
        direct, *s, MessageView(fixMsg(std::string("35=8|37=O|") + field + "55=EURUSD|54=2|")));
    auto got = drain(gw->GetExecReports());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ExecType, want);
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "[FIX] Execution Report from RUZU Market Data Feed: {} 2 EURUSD @ "
                               "0.00000",
                               want)});
  }
}

TEST_F(ExecutionTest, MissingAndUnreadableNumbersGiveZero) {
  // Tag 32 is present but not a number, and 31 is missing; 131=5 ends in 31 and would give a price
  // of 5 if tags were matched by their tail.
  gw->handleExecutionReport(direct, *s, MessageView(fixMsg("35=8|150=0|32=abc|131=5|")));
  auto got = drain(gw->GetExecReports());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Volume, 0);
  EXPECT_EQ(got[0].Price, 0);
  EXPECT_EQ(got[0].OrderID, "");
  EXPECT_EQ(got[0].Symbol, "");
  EXPECT_EQ(got[0].Side, "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[FIX] Execution Report from RUZU Market Data Feed: NEW   @ 0.00000"});
}

TEST_F(ExecutionTest, FullQueueHoldsTheReaderUntilARecordIsTaken) {
  auto& q = producerSide(gw->GetExecReports());
  // These fillers take up exactly the queue's room: with less, a tryPut here would fail, and with
  // more, the handler below would return at once.
  for (int i = 0; i < 1000; ++i) {
    ExecutionReport filler;
    filler.OrderID = std::to_string(i);
    ASSERT_TRUE(q.tryPut(std::move(filler)));
  }

  // The future allows a wait with a time limit; a plain join would hang the test if the put never
  // came back.
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread reader([&] {
    gw->handleExecutionReport(
        direct, *s, MessageView(fixMsg("35=8|37=LAST|150=2|55=EURUSD|54=1|32=1|31=1.1|")));
    done.set_value();
  });
  // The log line comes before the put, so it shows the handler has reached it.
  EXPECT_TRUE(log.waitFor("FILLED 1 EURUSD @ 1.10000"));
  // The handler is still waiting, and the size shows that its record was neither squeezed in nor
  // swapped for an old one.
  EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(q.reader().size(), 1000u);

  auto first = q.reader().tryTake();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->OrderID, "0");
  // Kept in a variable and asserted only after the join: leaving the test here with the thread
  // still joinable would end the whole process.
  const bool resumed = finished.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(resumed);
  if (!resumed) drain(q.reader());  // let a stuck put through so the thread can be joined
  reader.join();
  ASSERT_TRUE(resumed);

  auto rest = drain(q.reader());
  ASSERT_EQ(rest.size(), 1000u);
  // Record "0" was taken above, so index i holds i + 1: rest[0] is "1" and rest[998] is "999". The
  // waiting record follows in the last place, rest[999].
  for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(rest[i].OrderID, std::to_string(i + 1));
  EXPECT_EQ(rest.back().OrderID, "LAST");
  EXPECT_EQ(rest.back().ExecType, "FILLED");
}

// ExecType and OrdStatus differ here (150=5, 39=0), so a mix-up would show. There is no 31, and
// the logged price stays 0.00000 although 44 and 6 hold prices: neither stands in for the last
// price.
TEST_F(ExecutionTest, OrderFieldsAndSessionAreDecoded) {
  gw->handleExecutionReport(
      direct, *s,
      MessageView(fixMsg("35=8|37=O-1|11=NEW-2|41=OLD-1|17=E-3|150=5|39=0|1=ACC|"
                         "55=EURUSD|54=2|38=2500000.5|40=2|44=1.09|59=1|14=1000000|"
                         "151=1500000.5|6=1.08512|")));
  auto got = drain(gw->GetExecReports());
  ASSERT_EQ(got.size(), 1u);
  const ExecutionReport& er = got[0];
  EXPECT_EQ(er.ClOrdID, "NEW-2");
  EXPECT_EQ(er.OrigClOrdID, "OLD-1");
  EXPECT_EQ(er.OrdStatus, "NEW");
  EXPECT_EQ(er.ExecType, "5");  // as received: the words cover the specified codes only
  EXPECT_EQ(er.OrderQty, 2500000.5);
  EXPECT_EQ(er.CumQty, 1000000);
  EXPECT_EQ(er.LeavesQty, 1500000.5);
  EXPECT_EQ(er.AvgPx, 1.08512);
  EXPECT_EQ(er.Account, "ACC");
  EXPECT_EQ(er.SessionID, "RUZU2");
  // The specified line is unchanged.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] Execution Report from RUZU Market Data "
                                                  "Feed: 5 2 EURUSD @ 0.00000"});
}

TEST_F(ExecutionTest, OrdStatusInWords) {
  // The words a consumer tells an order's end by, and codes left as received.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "NEW"},      {"1", "PARTIALLY_FILLED"},
      {"2", "FILLED"},   {"4", "CANCELED"},
      {"8", "REJECTED"}, {"A", "PENDING_NEW"},
      {"C", "EXPIRED"},  {"E", "PENDING_REPLACE"},
      {"Z", "Z"},        {"00", "00"},
      {"", ""},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ordStatusName(code), want);
    // Every row reports on the same order X, so the record's status must follow the message,
    // whatever state the earlier rows left behind.
    gw->handleExecutionReport(direct, *s,
                              MessageView(fixMsg(fmt::format("35=8|11=X|150=I|39={}|", code))));
    auto got = drain(gw->GetExecReports());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].OrdStatus, want);
  }
}

TEST_F(ExecutionTest, CancelRejectLogsAndMovesTheOrdersState) {
  // Tag 11 names the cancel request and 41 the order it was aimed at; the status record's ClOrdID
  // is therefore CL-1, not CXL-2.
  gw->handleOrderCancelReject(
      direct, *s,
      MessageView(
          fixMsg("35=9|37=ORD-1|11=CXL-2|41=CL-1|39=8|434=1|102=1|58=Too late to cancel|")));
  // A reject with nothing but its type still gives a log line and a status record, which is why
  // two records are expected below.
  gw->handleOrderCancelReject(direct, *s, MessageView(fixMsg("35=9|")));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[FIX] OrderCancelReject from RUZU Market Data Feed: ClOrdID=CXL-2, "
                "OrigClOrdID=CL-1, OrdStatus=8, Reason=1, Text=Too late to cancel",
                "[FIX] OrderCancelReject from RUZU Market Data Feed: ClOrdID=, OrigClOrdID=, "
                "OrdStatus=, Reason=, Text="}));
  EXPECT_EQ(gw->GetExecReports().size(), 0u);
  // An order not heard of: the record says what the reject does.
  auto got = drain(gw->GetOrderStatuses());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].OrderID, "ORD-1");
  EXPECT_EQ(got[0].ClOrdID, "CL-1");
  EXPECT_EQ(got[0].OrdStatus, "REJECTED");
  EXPECT_EQ(got[0].Text, "Too late to cancel");
  EXPECT_EQ(got[0].SessionID, "RUZU2");
  // The reject of an unknown order is passed on as a record but leaves no stored state behind.
  EXPECT_FALSE(gw->OrderState("CL-1").has_value());

  // A known order keeps its terms and takes the status and text.
  gw->handleExecutionReport(
      direct, *s, MessageView(fixMsg("35=8|37=ORD-2|11=CL-2|150=0|39=0|55=EURUSD|54=1|38=5|")));
  // The report above stored CL-2 as NEW with quantity 5. This reject carries 39=2 and no symbol or
  // quantity, so the status becomes FILLED while those two stay.
  gw->handleOrderCancelReject(
      direct, *s, MessageView(fixMsg("35=9|37=ORD-2|11=CXL-3|41=CL-2|39=2|58=Already filled|")));
  auto state = gw->OrderState("CL-2");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->OrdStatus, "FILLED");
  EXPECT_EQ(state->Text, "Already filled");
  EXPECT_EQ(state->Symbol, "EURUSD");
  EXPECT_EQ(state->OrderQty, 5);
  // The report queued a state record as well, so the reject's is the last one.
  EXPECT_EQ(drain(gw->GetOrderStatuses()).back().Text, "Already filled");
}

}  // namespace
}  // namespace fix::testing
