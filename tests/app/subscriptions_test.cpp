#include "fix/app/subscriptions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace fix {
namespace {

using Map = std::map<std::string, std::string>;

TEST(Subscriptions, ALaterRequestForASymbolBecomesItsLatest) {
  Subscriptions subs;
  EXPECT_FALSE(subs.contains("MD1"));
  subs.add("MD1", "EURUSD");
  subs.add("MD2", "GBPUSD");
  EXPECT_TRUE(subs.contains("MD1"));
  // Another session's request for EURUSD (or a reconnect's): both stay
  // subscribed until the earlier one is ended; the symbol names the later.
  subs.add("MD3", "EURUSD");
  EXPECT_EQ(subs.byMDReqID(), (Map{{"MD1", "EURUSD"}, {"MD2", "GBPUSD"}, {"MD3", "EURUSD"}}));
  EXPECT_EQ(subs.bySymbol(), (Map{{"EURUSD", "MD3"}, {"GBPUSD", "MD2"}}));
}

// A reject, or a reconnect's new request in place of an old one, forgets
// the MDReqID and leaves the symbol's latest as it is.
TEST(Subscriptions, AForgottenRequestLeavesTheSymbolsLatest) {
  Subscriptions subs;
  subs.add("OLD", "EURUSD");
  subs.add("NEW", "EURUSD");
  subs.forget("OLD");
  EXPECT_FALSE(subs.contains("OLD"));
  EXPECT_TRUE(subs.contains("NEW"));
  EXPECT_EQ(subs.bySymbol(), (Map{{"EURUSD", "NEW"}}));
  subs.forget("NEW");
  subs.forget("NEVER");
  EXPECT_TRUE(subs.byMDReqID().empty());
  EXPECT_EQ(subs.bySymbol(), (Map{{"EURUSD", "NEW"}}));
}

TEST(Subscriptions, EndingARequestForgetsItAndItsSymbolsLatest) {
  struct Case {
    const char* name;
    std::string mdReqID;
    bool ended;
    Map byMDReqID;
    Map bySymbol;
  };
  // Before each: MD1 and MD2 for EURUSD (MD2 the latest), MD3 for GBPUSD.
  const Case cases[] = {
      {"the latest", "MD2", true, {{"MD1", "EURUSD"}, {"MD3", "GBPUSD"}}, {{"GBPUSD", "MD3"}}},
      {"an earlier one: the later stays the latest",
       "MD1",
       true,
       {{"MD2", "EURUSD"}, {"MD3", "GBPUSD"}},
       {{"EURUSD", "MD2"}, {"GBPUSD", "MD3"}}},
      {"one not subscribed: nothing changes",
       "MD9",
       false,
       {{"MD1", "EURUSD"}, {"MD2", "EURUSD"}, {"MD3", "GBPUSD"}},
       {{"EURUSD", "MD2"}, {"GBPUSD", "MD3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subscriptions subs;
    subs.add("MD1", "EURUSD");
    subs.add("MD2", "EURUSD");
    subs.add("MD3", "GBPUSD");
    EXPECT_EQ(subs.end(c.mdReqID, "EURUSD"), c.ended);
    EXPECT_EQ(subs.byMDReqID(), c.byMDReqID);
    EXPECT_EQ(subs.bySymbol(), c.bySymbol);
  }
  // Ended once, a second end finds nothing.
  Subscriptions subs;
  subs.add("MD1", "EURUSD");
  EXPECT_TRUE(subs.end("MD1", "EURUSD"));
  EXPECT_FALSE(subs.end("MD1", "EURUSD"));
}

}  // namespace
}  // namespace fix
