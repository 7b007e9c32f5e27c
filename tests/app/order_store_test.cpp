#include "fix/app/order_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace fix {
namespace {

using std::chrono::seconds;

// The sessions' IDs outlive the store, as a gateway's sessions do.
const std::string kS1 = "S1";
const std::string kS2 = "S2";

TrackedOrder pending(const std::string& clOrdID, double qty = 1) {
  return TrackedOrder{.status = OrderStatus{.ClOrdID = clOrdID,
                                            .Symbol = "EURUSD",
                                            .Side = "1",
                                            .OrdStatus = "PENDING_NEW",
                                            .OrderQty = qty,
                                            .LeavesQty = qty,
                                            // Every instruction set: each must survive
                                            // the book's packing.
                                            .Instructions = {.TimeInForce = "6",
                                                             .StopPx = 1.0825,
                                                             .ExpireTime = "20270105-16:00:00.000",
                                                             .ExpireDate = "20270105",
                                                             .MinQty = qty / 2,
                                                             .MaxFloor = qty / 4,
                                                             .ExecInst = "6 M",
                                                             .ExDestination = "XLON",
                                                             .Currency = "EUR",
                                                             .SecurityID = "EU0009652759",
                                                             .SecurityIDSource = "4",
                                                             .HandlInst = "1"}}};
}

// What a report does to the order's state, as the gateway's decoders do it.
auto setStatus(std::string ordStatus, std::string clOrdID = "") {
  return [=](TrackedOrder& t) {
    t.status.OrdStatus = ordStatus;
    if (!clOrdID.empty()) t.status.ClOrdID = clOrdID;
  };
}

TEST(OrderStore, AnOrderIsFoundByItsSessionAndEachOfItsIDs) {
  OrderStore store;
  ASSERT_TRUE(store.add(kS1, pending("A")));
  ASSERT_TRUE(store.add(kS1, pending("B"), {"B0", "B1"}));

  auto a = store.find(kS1, "A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status.OrdStatus, "PENDING_NEW");
  EXPECT_EQ(a->status.SessionID, "S1");
  EXPECT_EQ(a->status.Instructions, pending("A").status.Instructions);
  EXPECT_EQ(a->clOrdIDs, std::vector<std::string>{"A"});
  for (const char* id : {"B", "B0", "B1"}) {
    SCOPED_TRACE(id);
    auto b = store.find(kS1, id);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status.ClOrdID, "B");
    EXPECT_EQ(b->clOrdIDs, (std::vector<std::string>{"B", "B0", "B1"}));
  }
  // Another session's order is not found through this one; its state is.
  EXPECT_FALSE(store.find(kS2, "A"));
  EXPECT_FALSE(store.find(kS1, "C"));
  ASSERT_TRUE(store.state("A"));
  EXPECT_EQ(store.state("A")->ClOrdID, "A");
  EXPECT_FALSE(store.state("C"));
}

// Any ID known already refuses the whole order, whichever session knows it.
TEST(OrderStore, AKnownIDRefusesTheOrderAndAddsNothing) {
  OrderStore store;
  ASSERT_TRUE(store.add(kS1, pending("A")));
  struct Case {
    const char* name;
    const std::string* session;
    std::string clOrdID;
    std::vector<std::string> earlier;
    std::string error;
  };
  const Case cases[] = {
      {"its ClOrdID", &kS1, "A", {}, "duplicate ClOrdID: A"},
      {"its ClOrdID, another session", &kS2, "A", {}, "duplicate ClOrdID: A"},
      {"an earlier ID", &kS1, "N", {"N0", "A"}, "duplicate ClOrdID: A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = store.add(*c.session, pending(c.clOrdID, 7), c.earlier);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), c.error);
    EXPECT_FALSE(store.state("N"));
    EXPECT_FALSE(store.state("N0"));
    EXPECT_EQ(store.state("A")->OrderQty, 1);
  }
}

TEST(OrderStore, AReportMovesItsOrderFoundByClOrdIDElseOrigClOrdID) {
  OrderStore store;
  ASSERT_TRUE(store.add(kS1, pending("A")));
  const Time t1 = Time(seconds(100));

  OrderStatus acked = store.applyReport(kS1, "A", "", setStatus("NEW"), t1);
  EXPECT_EQ(acked.OrdStatus, "NEW");
  EXPECT_EQ(acked.Timestamp, t1);
  EXPECT_EQ(acked.TimestampMs, 100000);
  EXPECT_EQ(store.state("A")->OrdStatus, "NEW");

  // A replace's report names the order by its new ID, which the order takes.
  OrderStatus replaced = store.applyReport(kS1, "A2", "A", setStatus("REPLACED", "A2"), t1);
  EXPECT_EQ(replaced.ClOrdID, "A2");
  EXPECT_EQ(store.find(kS1, "A")->clOrdIDs, (std::vector<std::string>{"A", "A2"}));
  EXPECT_EQ(store.find(kS1, "A2")->status.OrdStatus, "REPLACED");

  // An order never sent from here is added under its ClOrdID.
  OrderStatus foreign = store.applyReport(kS1, "X", "", setStatus("NEW", "X"), t1);
  EXPECT_EQ(foreign.SessionID, "S1");
  EXPECT_EQ(store.find(kS1, "X")->status.OrdStatus, "NEW");

  // One without any ID is answered but not kept.
  OrderStatus anonymous = store.applyReport(kS1, "", "", setStatus("NEW"), t1);
  EXPECT_EQ(anonymous.OrdStatus, "NEW");
  EXPECT_EQ(anonymous.ClOrdID, "");
}

// An order's instructions, whichever of them are set, survive each report,
// also one that sets them or clears them all, and every ID still finds the
// order after it.
TEST(OrderStore, InstructionsSurviveEachReportWhicheverAreSet) {
  const OrderInstructions cases[] = {
      {},
      {.TimeInForce = "3"},
      {.StopPx = 1.0825},
      {.MaxFloor = -0.0},
      {.HandlInst = "2"},
      {.ExecInst = "6", .Currency = "EUR"},
      pending("Z").status.Instructions,
  };
  const Time t1 = Time(seconds(100));
  for (const OrderInstructions& first : cases) {
    for (const OrderInstructions& then : cases) {
      OrderStore store;
      TrackedOrder order = pending("A");
      order.status.Instructions = first;
      ASSERT_TRUE(store.add(kS1, order, {"A0"}));
      ASSERT_EQ(store.find(kS1, "A")->status.Instructions, first);
      store.applyReport(
          kS1, "A2", "A",
          [&](TrackedOrder& t) {
            t.status.ClOrdID = "A2";
            t.status.Instructions = then;
          },
          t1);
      for (const char* id : {"A0", "A", "A2"}) {
        SCOPED_TRACE(id);
        auto found = store.find(kS1, id);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->status.Instructions, then);
        EXPECT_EQ(std::signbit(found->status.Instructions.MaxFloor), std::signbit(then.MaxFloor));
        EXPECT_EQ(found->clOrdIDs, (std::vector<std::string>{"A", "A0", "A2"}));
      }
    }
  }
}

// A report on one session never moves another session's order: it finds
// none of its own, so the ID it names goes to a new order of its session.
TEST(OrderStore, AReportOfAnotherSessionLeavesTheOrderAlone) {
  OrderStore store;
  ASSERT_TRUE(store.add(kS1, pending("A"), {"A0"}));
  OrderStatus other = store.applyReport(kS2, "A0", "A", setStatus("FILLED"), Time(seconds(1)));
  EXPECT_EQ(other.SessionID, "S2");
  auto own = store.find(kS1, "A");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status.OrdStatus, "PENDING_NEW");
  EXPECT_EQ(store.find(kS2, "A0")->status.OrdStatus, "FILLED");
}

TEST(OrderStore, ACancelRejectMovesTheOrderWithoutTakingTheRefusedID) {
  OrderStore store;
  ASSERT_TRUE(store.add(kS1, pending("A")));
  const auto rejected = [](OrderStatus& st) {
    st.OrdStatus = "NEW";
    st.Text = "too late";
  };
  auto st = store.applyReject(kS1, "A", "CXL1", rejected, Time(seconds(5)));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ClOrdID, "A");
  EXPECT_EQ(st->Text, "too late");
  EXPECT_EQ(st->Timestamp, Time(seconds(5)));
  EXPECT_EQ(store.state("A")->Text, "too late");
  EXPECT_FALSE(store.state("CXL1"));
  // Without OrigClOrdID the reject's ClOrdID names the order.
  EXPECT_TRUE(store.applyReject(kS1, "", "A", rejected, Time(seconds(6))));

  // Nothing known of it, or known on another session: nothing moves, and
  // nothing is added.
  EXPECT_FALSE(store.applyReject(kS1, "Z", "CXL2", rejected, Time(seconds(7))));
  EXPECT_FALSE(store.applyReject(kS2, "A", "CXL3", rejected, Time(seconds(7))));
  EXPECT_FALSE(store.state("Z"));
  EXPECT_FALSE(store.state("CXL2"));
  EXPECT_EQ(store.state("A")->Timestamp, Time(seconds(6)));
}

// Of the final orders the latest `finalKept` stay, dropped oldest first,
// each with every ID it had; open orders stay however old they are.
TEST(OrderStore, FinalOrdersBeyondTheKeptCountAreDroppedOldestFirst) {
  OrderStore store(3);
  ASSERT_TRUE(store.add(kS1, pending("OPEN")));
  for (const char* id : {"F1", "F2", "F3", "F4", "F5"}) ASSERT_TRUE(store.add(kS1, pending(id)));
  // F1 is replaced before it ends: its new ID goes with it.
  store.applyReport(kS1, "F1b", "F1", setStatus("REPLACED", "F1b"), Time(seconds(1)));
  // They end out of the order they were sent in; a second final report of
  // one is not counted again.
  for (const char* id : {"F2", "F1b", "F3", "F3", "F4", "F5"}) {
    store.applyReport(kS1, id, "", setStatus("FILLED"), Time(seconds(2)));
  }
  for (const char* gone : {"F2", "F1", "F1b"}) EXPECT_FALSE(store.state(gone)) << gone;
  for (const char* kept : {"F3", "F4", "F5"}) {
    ASSERT_TRUE(store.state(kept)) << kept;
    EXPECT_EQ(store.state(kept)->OrdStatus, "FILLED");
  }
  EXPECT_EQ(store.state("OPEN")->OrdStatus, "PENDING_NEW");

  // Each final state counts: canceled, rejected and expired orders too.
  for (const char* ordStatus : {"CANCELED", "REJECTED", "EXPIRED"}) {
    const std::string id = std::string("E-") + ordStatus;
    ASSERT_TRUE(store.add(kS1, pending(id)));
    store.applyReport(kS1, id, "", setStatus(ordStatus), Time(seconds(3)));
  }
  for (const char* gone : {"F3", "F4", "F5"}) EXPECT_FALSE(store.state(gone)) << gone;
  EXPECT_TRUE(store.state("OPEN"));
}

}  // namespace
}  // namespace fix
