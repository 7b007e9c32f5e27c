// Records dropped on full queues: counted per session and queue in the
// status snapshot (and its JSON form), and reported at the first drop and
// then at most once per interval while drops go on, never a line per record.
#include <nlohmann/json.hpp>
#include <thread>

#include "fix/records_json.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

// Room for two records on each queue that drops.
constexpr QueueCapacities kSmall{.marketData = 2,
                                 .mdRejects = 2,
                                 .positions = 2,
                                 .trades = 2,
                                 .orderStatuses = 2,
                                 .securityLists = 2};

constexpr std::string_view kCountLine = "[FIX] Queue ";

std::string countLine(std::string_view queue, int64_t total) {
  return fmt::format("[FIX] Queue {} full for RUZU Market Data Feed: {} records dropped so far",
                     queue, total);
}

class DropsTest : public GatewayFixture {
 protected:
  void build(const Timings& timings = Timings::production()) {
    makeGateway({}, timings, kSmall);
    ASSERT_NE(s, nullptr);
    log.clear();
  }
  DroppedRecords dropped() { return gw->GetDetailedStatus().at("RUZU2").Dropped; }
};

using Handler = void (GatewayImpl::*)(Batch&, LPSession&, const MessageView&);

TEST_F(DropsTest, EachQueueCountsItsDropsAndReportsABurstOnce) {
  struct Case {
    const char* queue;
    Handler handler;
    std::string msg;  // one that puts a record on the queue
    int64_t DroppedRecords::*counter;
    const char* ownLine;  // the line each dropped record of this type gets, if any
  };
  const Case cases[] = {
      {"marketData", &GatewayImpl::handleMarketDataSnapshot,
       fixMsg("35=W|262=R|55=EURUSD|269=0|270=1.1|271=1|"), &DroppedRecords::MarketData,
       "[FIX] MarketData channel full, dropping quote for EURUSD"},
      {"marketData", &GatewayImpl::handleMarketDataIncremental,
       fixMsg("35=X|279=0|269=1|55=EURUSD|270=1.2|271=2|"), &DroppedRecords::MarketData, nullptr},
      {"mdRejects", &GatewayImpl::handleMarketDataReject, fixMsg("35=Y|262=R|281=0|"),
       &DroppedRecords::MDRejects, nullptr},
      {"positions", &GatewayImpl::handlePositionReport, fixMsg("35=AP|710=P|55=USDJPY|705=3|"),
       &DroppedRecords::Positions, "[FIX] Position channel full, dropping position for USDJPY"},
      {"trades", &GatewayImpl::handleTradeCaptureReport, fixMsg("35=AE|17=T-1|55=EURUSD|54=1|"),
       &DroppedRecords::Trades, "[FIX] Trade channel full, dropping trade T-1"},
      // Execution reports wait for room; the order's state record drops.
      {"orderStatuses", &GatewayImpl::handleExecutionReport,
       fixMsg("35=8|11=C-1|150=0|39=0|55=EURUSD|54=1|"), &DroppedRecords::OrderStatuses, nullptr},
      {"orderStatuses", &GatewayImpl::handleOrderCancelReject,
       fixMsg("35=9|11=C-2|41=C-1|39=0|58=no|"), &DroppedRecords::OrderStatuses, nullptr},
      {"securityLists", &GatewayImpl::handleSecurityList, fixMsg("35=y|320=S|560=0|"),
       &DroppedRecords::SecurityLists, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    build();  // counts start at zero
    auto handle = [&] {
      (gw.get()->*c.handler)(direct, *s, MessageView(c.msg));
      drain(gw->GetExecReports());
    };
    handle();
    handle();
    EXPECT_EQ(dropped(), DroppedRecords{});
    EXPECT_EQ(log.count(kCountLine), 0u);

    handle();  // the first drop is reported at once
    EXPECT_EQ(log.count(kCountLine), 1u);
    EXPECT_TRUE(log.contains(countLine(c.queue, 1)));

    for (int i = 0; i < 49; ++i) handle();  // the rest of the burst, well within a second
    DroppedRecords want;
    want.*c.counter = 50;
    EXPECT_EQ(dropped(), want);
    EXPECT_EQ(log.count(kCountLine), 1u);
    if (c.ownLine) {
      EXPECT_EQ(log.count(c.ownLine), 50u);
    }
  }
}

TEST_F(DropsTest, ReportedAgainOnceTheIntervalHasPassed) {
  Timings t = Timings::production();
  t.dropReport = std::chrono::milliseconds(50);
  build(t);
  const std::string quote = fixMsg("35=X|279=0|269=0|55=EURUSD|270=1.1|271=1|");
  for (int i = 0; i < 2 + 1; ++i) gw->handleMarketDataIncremental(direct, *s, MessageView(quote));
  EXPECT_EQ(log.lines(), std::vector<std::string>{countLine("marketData", 1)});

  std::this_thread::sleep_for(t.dropReport);
  gw->handleMarketDataIncremental(direct, *s, MessageView(quote));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{countLine("marketData", 1), countLine("marketData", 2)}));
  EXPECT_EQ(dropped().MarketData, 2);
}

// Through the reader: the drops count for the session whose reader dropped
// them, and the status and its JSON form show them.
TEST_F(DropsTest, CountedForTheReceivingSession) {
  makeGateway(
      [](GatewayConfig& c) {
        SessionSettings other = c.Sessions[0];
        other.ID = "OTHER";
        other.Name = "Other Feed";
        c.Sessions.push_back(other);
      },
      fastTimings(), kSmall);
  logIn();
  std::string burst;
  for (int i = 0; i < 5; ++i) {
    burst += peer.make("X", "268=1|279=0|269=0|55=EURUSD|270=1.1|271=1|");
  }
  burst += peer.make("1", "112=END|");  // answered once the quotes are handled
  ASSERT_TRUE(peer.send(burst));
  ASSERT_TRUE(peer.readType("0", std::chrono::seconds(2)).has_value());

  const auto status = gw->GetDetailedStatus();
  EXPECT_EQ(status.at("RUZU2").Dropped, (DroppedRecords{.MarketData = 3}));
  EXPECT_EQ(status.at("OTHER").Dropped, DroppedRecords{});
  EXPECT_EQ(log.count(kCountLine), 1u);
  EXPECT_TRUE(log.contains(countLine("marketData", 1)));
  const nlohmann::json j = status.at("RUZU2");
  EXPECT_EQ(j["dropped"], (nlohmann::json{{"marketData", 3},
                                          {"mdRejects", 0},
                                          {"positions", 0},
                                          {"trades", 0},
                                          {"orderStatuses", 0},
                                          {"securityLists", 0}}));
}

}  // namespace
}  // namespace fix::testing
