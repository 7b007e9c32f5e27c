// How records reach the program. A record consumer on the reader: the
// records of the kinds it names reach it on the session's own reader
// thread and no queue; the other kinds go to their queues, and the quote
// cache gets market data either way. Every record carries its message's
// MsgSeqNum and the time its read returned. Each queue's takers wait as
// the configuration says for that queue. A session may leave its
// application messages out of the log.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps what it is given and the thread it was given it on; answers as
// `answer` says.
class KeepingConsumer : public RecordConsumer {
 public:
  enum class Answer { kTake, kRefuse, kThrow };
  KeepingConsumer(RecordKinds kinds, Answer answer) : kinds_(kinds), answer_(answer) {}

  RecordKinds kinds() const override { return kinds_; }
  bool consume(HandOver& read) override {
    std::lock_guard lock(mu_);
    threads_.push_back(std::this_thread::get_id());
    for (auto& r : read.records()) kept_.push_back(std::move(r));
    if (answer_ == Answer::kThrow) throw std::runtime_error("strategy bug");
    return answer_ == Answer::kTake;
  }
  std::vector<HandedRecord> kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  const RecordKinds kinds_;
  const Answer answer_;
  std::mutex mu_;
  std::vector<HandedRecord> kept_;
  std::vector<std::thread::id> threads_;
};

// An execution report brings two records (the report and the order's
// state); a full refresh of one symbol one.
constexpr std::string_view kReport =
    "37=O1|11=C1|17=E1|150=0|39=0|55=EURUSD|54=1|38=1|14=0|151=1|6=0|";
constexpr std::string_view kRefresh =
    "55=EURUSD|262=R1|268=2|269=0|270=1.1|271=1|269=1|270=1.2|271=1|";

class DeliveryTest : public GatewayFixture {
 protected:
  // Builds the gateway with the consumer, notes the thread that reads the
  // session, and logs in.
  void start(RecordKinds kinds, KeepingConsumer::Answer answer = KeepingConsumer::Answer::kTake) {
    makeGateway();
    consumer = std::make_shared<KeepingConsumer>(kinds, answer);
    ASSERT_TRUE(gw->SetRecordConsumer(consumer).has_value());
    s->setBeforeHandOverForTest([this] {
      std::lock_guard lock(readerMu);
      reader = std::this_thread::get_id();
    });
    logIn();
  }
  std::thread::id readerThread() {
    std::lock_guard lock(readerMu);
    return reader;
  }

  std::shared_ptr<KeepingConsumer> consumer;
  std::mutex readerMu;
  std::thread::id reader;
};

template <typename T>
size_t countOf(const std::vector<HandedRecord>& records) {
  return std::count_if(records.begin(), records.end(),
                       [](const HandedRecord& r) { return std::holds_alternative<T>(r.Item); });
}

// Which kinds the consumer names, and how many of each it then takes of one
// execution report and one full refresh; the rest are queued.
struct KindsCase {
  const char* name;
  RecordKinds kinds;
  size_t reports, states, quotes;
};

void PrintTo(const KindsCase& c, std::ostream* os) { *os << c.name; }

class NamedKindsTest : public DeliveryTest, public ::testing::WithParamInterface<KindsCase> {};

TEST_P(NamedKindsTest, ReachTheReaderThreadAndTheOthersTheirQueues) {
  const KindsCase& c = GetParam();
  start(c.kinds);
  const auto sent = Clock::now();
  peer.sendMsg("8", kReport);
  peer.sendMsg("W", kRefresh);
  ASSERT_TRUE(waitSeqFile("1:3"));
  const auto received = Clock::now();

  const auto kept = consumer->kept();
  EXPECT_EQ(countOf<ExecutionReport>(kept), c.reports);
  EXPECT_EQ(countOf<OrderStatus>(kept), c.states);
  EXPECT_EQ(countOf<MarketData>(kept), c.quotes);
  EXPECT_EQ(kept.size(), c.reports + c.states + c.quotes);
  for (const auto& r : kept) {
    std::visit(
        [&](const auto& item) {
          EXPECT_EQ(item.MsgSeqNum, r.MsgSeqNum);
          EXPECT_GE(item.ReceivedAt, sent);
          EXPECT_LE(item.ReceivedAt, received);
        },
        r.Item);
  }
  // Called on the thread that reads the session, never the test's.
  ASSERT_FALSE(consumer->threads().empty());
  for (auto id : consumer->threads()) {
    EXPECT_EQ(id, readerThread());
    EXPECT_NE(id, std::this_thread::get_id());
  }
  // Nothing of its kinds on the queues; the other kinds there.
  EXPECT_EQ(drain(gw->GetExecReports()).size(), 1 - c.reports);
  EXPECT_EQ(drain(gw->GetOrderStatuses()).size(), 1 - c.states);
  EXPECT_EQ(drain(gw->GetMarketData()).size(), 1 - c.quotes);
  // The cache has the quote either way, with its message's number.
  auto cached = gw->CachedQuote("EURUSD");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->Bid, 1.1);
  EXPECT_EQ(cached->MsgSeqNum, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NamedKindsTest,
    ::testing::Values(
        KindsCase{"MarketData", {RecordKind::kMarketData}, 0, 0, 1},
        KindsCase{"Orders", {RecordKind::kExecutionReport, RecordKind::kOrderStatus}, 1, 1, 0},
        KindsCase{"All", RecordKinds::all(), 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A consumer that is not durable does not hold the numbers back: a
// refusal or an exception is logged and the session goes on, counting the
// messages.
struct AnswerCase {
  const char* name;
  KeepingConsumer::Answer answer;
  const char* line;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class NotDurableAnswerTest : public DeliveryTest,
                             public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(NotDurableAnswerTest, IsLoggedAndTheSessionGoesOn) {
  const AnswerCase& c = GetParam();
  start(RecordKinds::all(), c.answer);
  peer.sendMsg("8", kReport);
  ASSERT_TRUE(log.waitFor(c.line));
  EXPECT_TRUE(waitSeqFile("1:2"));
  peer.sendMsg("W", kRefresh);
  EXPECT_TRUE(waitSeqFile("1:3"));
  EXPECT_EQ(status(), kLoggedIn);
  EXPECT_EQ(consumer->kept().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NotDurableAnswerTest,
    ::testing::Values(AnswerCase{"Refuses", KeepingConsumer::Answer::kRefuse,
                                 "[FIX] Record consumer of RUZU Market Data Feed refused: 2 "
                                 "record(s) of this read not taken"},
                      AnswerCase{"Throws", KeepingConsumer::Answer::kThrow,
                                 "[FIX] Record consumer of RUZU Market Data Feed failed: strategy "
                                 "bug: 2 record(s) of this read not taken"}),
    [](const auto& info) { return std::string(info.param.name); });

// A durable consumer that throws counts nothing of the read, as one that
// refuses: the connection ends and the next logon asks again.
TEST_F(DeliveryTest, ADurableConsumerThatThrowsCountsNothing) {
  class ThrowingHook : public HandOverHook {
    bool handOver(HandOver&) override { throw std::runtime_error("store down"); }
  };
  makeGateway();
  ASSERT_TRUE(gw->SetHandOverHook(std::make_shared<ThrowingHook>()).has_value());
  logIn();
  peer.sendMsg("8", kReport);
  ASSERT_TRUE(log.waitFor("[FIX] Record consumer of RUZU Market Data Feed failed: store down"));
  ASSERT_TRUE(log.waitFor(
      "[FIX] Records of RUZU Market Data Feed were not handed over; the next logon asks for "
      "them again"));
  ASSERT_TRUE(waitStatus(kDisconnected));
  EXPECT_EQ(readFile(storePath("RUZU2.seqnums")), "2:1");
}

TEST_F(DeliveryTest, IsFixedOnceASessionHasConnected) {
  start({RecordKind::kMarketData});
  auto again = gw->SetRecordConsumer(nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "record consumer must be set before the first Connect");
}

// Without a consumer the queues' records and the cache's carry their
// message too.
TEST_F(DeliveryTest, QueuedAndCachedRecordsCarryTheirMessage) {
  makeGateway();
  logIn();
  const auto sent = Clock::now();
  peer.sendMsg("8", kReport);
  peer.sendMsg("X", "268=1|279=0|269=1|55=EURUSD|270=1.3|271=2|");
  auto report = gw->GetExecReports().takeUntil(Clock::now() + 3s);
  auto state = gw->GetOrderStatuses().takeUntil(Clock::now() + 3s);
  auto quote = gw->GetMarketData().takeUntil(Clock::now() + 3s);
  const auto received = Clock::now();
  ASSERT_TRUE(report && state && quote);
  EXPECT_EQ(report->MsgSeqNum, 2);
  EXPECT_EQ(state->MsgSeqNum, 2);
  EXPECT_EQ(quote->MsgSeqNum, 3);
  for (auto at : {report->ReceivedAt, state->ReceivedAt, quote->ReceivedAt}) {
    EXPECT_GE(at, sent);
    EXPECT_LE(at, received);
  }
  auto cached = gw->CachedQuote("EURUSD");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->MsgSeqNum, 3);
  EXPECT_EQ(cached->ReceivedAt, quote->ReceivedAt);
}

// QueueWait for every queue, unless the queue has its own.
TEST_F(DeliveryTest, EachQueueWaitsAsConfigured) {
  makeGateway();
  EXPECT_EQ(gw->GetMarketData().waitStrategy(), WaitStrategy::kBlocking);
  EXPECT_EQ(gw->GetSecurityLists().waitStrategy(), WaitStrategy::kBlocking);
  gw.reset();
  s.reset();
  makeGateway([](GatewayConfig& c) {
    c.QueueWait = WaitStrategy::kSpinYield;
    c.PerQueueWait.MarketData = WaitStrategy::kBusySpin;
    c.PerQueueWait.ExecReports = WaitStrategy::kBlocking;
  });
  EXPECT_EQ(gw->GetMarketData().waitStrategy(), WaitStrategy::kBusySpin);
  EXPECT_EQ(gw->GetExecReports().waitStrategy(), WaitStrategy::kBlocking);
  EXPECT_EQ(gw->GetMarketDataRejects().waitStrategy(), WaitStrategy::kSpinYield);
  EXPECT_EQ(gw->GetPositions().waitStrategy(), WaitStrategy::kSpinYield);
  EXPECT_EQ(gw->GetTrades().waitStrategy(), WaitStrategy::kSpinYield);
  EXPECT_EQ(gw->GetOrderStatuses().waitStrategy(), WaitStrategy::kSpinYield);
  EXPECT_EQ(gw->GetSecurityLists().waitStrategy(), WaitStrategy::kSpinYield);
}

// LogApplicationMessages off: an application message gets no "Received
// from" line (its handler's own line stays); session messages still do.
TEST_F(DeliveryTest, ApplicationMessagesAreLeftOutOfTheLogWhenAsked) {
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "logged" : "left out");
    TempDir store;
    makeGateway([&](GatewayConfig& c) {
      c.StoreDir = store.path();
      c.Sessions[0].LogApplicationMessages = logged;
    });
    peer.nextSeq = 1;
    logIn();
    peer.sendMsg("8", kReport);
    peer.sendMsg("0");
    // The Heartbeat's line comes after the report has been handled.
    ASSERT_TRUE(log.waitFor("|35=0|"));
    const std::string received = "[FIX] Received from RUZU Market Data Feed: ";
    const auto lines = log.lines();
    const auto receivedLine = [&](std::string_view type) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with(received) && l.find(type) != std::string::npos;
      });
    };
    EXPECT_EQ(receivedLine("|35=8|"), logged ? 1 : 0);
    EXPECT_EQ(receivedLine("|35=0|"), 1);
    EXPECT_EQ(receivedLine("|35=A|"), 1);  // the Logon answer
    EXPECT_EQ(log.count("[FIX] Execution Report from RUZU Market Data Feed"), 1u);
    ASSERT_TRUE(gw->GetExecReports().takeUntil(Clock::now() + 3s));

    ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
    ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(3)));
    peer.close();
    gw.reset();
    s.reset();
    log.clear();
  }
}

}  // namespace
}  // namespace fix::testing
