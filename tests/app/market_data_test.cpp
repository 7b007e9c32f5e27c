// Market data decoders: full refreshes (W), incremental refreshes (X) and
// rejects (Y) into the quote cache and the marketData and mdRejects queues.
#include <atomic>
#include <thread>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

// Holds the expected numbers as price with price and size with size, so {1.2, 0, 6, 0} means a bid
// of 1.2 for 6 and no offer. The tests list their values in this order without field names, so
// reordering the members would silently change what every table below expects.
struct Quote {
  double bid, ask, bidSize, askSize;
};

// Compares the doubles exactly, with no tolerance, since the decoder is expected to read each
// decimal text to the same double as the literal in the test. A mismatch in one field does not
// stop the other three from being checked. Symbol, IDs and time are left to the caller.
void expectQuote(const MarketData& md, const Quote& q) {
  EXPECT_EQ(md.Bid, q.bid);
  EXPECT_EQ(md.Ask, q.ask);
  EXPECT_EQ(md.BidSize, q.bidSize);
  EXPECT_EQ(md.AskSize, q.askSize);
}

// The helpers put the cache and the queue into a known state before the message under test. They
// sit in the fixture so that the reject tests, which derive from it, can use them too.
class MarketDataTest : public DecoderFixture {
 protected:
  // Caches a quote for EURUSD through a full refresh and empties the queue
  // and the log.
  void cacheEURUSD(const Quote& q) {
    // The bid goes out as entry type 0 and the offer as type 1. The {} format prints the shortest
    // text that reads back as the same double, so the cached quote equals `q` exactly.
    gw->handleMarketDataSnapshot(direct, *s,
                                 MessageView(fixMsg(fmt::format(
                                     "35=W|262=R0|55=EURUSD|268=2|269=0|270={}|271={}|269=1|270={}|"
                                     "271={}|",
                                     q.bid, q.bidSize, q.ask, q.askSize))));
    // Without this the helper's own record would come first in the queue and upset the tests'
    // record counts.
    drain(gw->GetMarketData());
    log.clear();
  }

  // The queue holds 10000 records, so this leaves no room for another. The fillers have an empty
  // Symbol, by which a test tells them from real quotes. A failed ASSERT here ends only the
  // helper, not the test that called it.
  void fillMarketData() {
    for (int i = 0; i < 10000; ++i)
      ASSERT_TRUE(producerSide(gw->GetMarketData()).tryPut(MarketData{}));
  }
};

// One full refresh yields two records: the queued one names the request it answers, while the
// cached one, kept per symbol, has an empty MDReqID.
TEST_F(MarketDataTest, SnapshotQueuesRecordWithMDReqIDAndCachesItWithout) {
  // Read just before the call, and again just after it, so that the record's Timestamp can be
  // bracketed without a fake clock.
  const Time before = std::chrono::system_clock::now();
  gw->handleMarketDataSnapshot(
      direct, *s,
      MessageView(fixMsg("35=W|49=RUZU|34=7|262=MD_EURUSD_1|55=EURUSD|268=2|"
                         "269=0|270=1.08512|271=1000000|"
                         "269=1|270=1.08515|271=2000000|")));
  const Time after = std::chrono::system_clock::now();

  auto got = drain(gw->GetMarketData());
  ASSERT_EQ(got.size(), 1u);
  const MarketData& md = got[0];
  EXPECT_EQ(md.Symbol, "EURUSD");
  EXPECT_EQ(md.MDReqID, "MD_EURUSD_1");
  EXPECT_EQ(md.SessionID, "RUZU2");
  expectQuote(md, {1.08512, 1.08515, 1000000, 2000000});
  EXPECT_GE(md.Timestamp, before);
  EXPECT_LE(md.Timestamp, after);

  auto cached = gw->CachedQuote("EURUSD");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->Symbol, "EURUSD");
  EXPECT_EQ(cached->MDReqID, "");
  EXPECT_EQ(cached->SessionID, "RUZU2");
  // Exact equality holds only if a single clock reading serves both the queued and the cached
  // record.
  EXPECT_EQ(cached->Timestamp, md.Timestamp);
  expectQuote(*cached, {1.08512, 1.08515, 1000000, 2000000});

  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] MarketData from RUZU Market Data Feed: "
                                                  "EURUSD Bid=1.08512 Ask=1.08515"});
}

// Each 269 selects a side, and the 270 and 271 after it go to that side until the next 269. The
// cases cover repeated, missing, unreadable and unrelated fields. None of the messages with
// entries carries a 268 count, so the walk must not depend on it.
TEST_F(MarketDataTest, SnapshotEntryWalk) {
  struct Case {
    const char* name;
    const char* entries;  // the fields after 55=EURUSD
    Quote want;
  };
  // Numbers are read as far as they make sense: " 1.5e1xyz" gives 15, "+2." gives 2, "-.5" gives
  // -0.5 and "1E2" gives 100. With nothing readable the field becomes 0, even over an earlier
  // value: 1.1 followed by "abc" ends as 0. A negative price is kept here, whereas an incremental
  // refresh skips it.
  const Case cases[] = {
      {"second bid wins", "269=0|270=1.1|271=5|269=0|270=1.2|271=6|", {1.2, 0, 6, 0}},
      {"price before any type is ignored", "270=9|271=9|269=1|270=1.3|271=7|", {0, 1.3, 0, 7}},
      {"unreadable bid stores 0", "269=0|270=1.1|271=5|269=0|270=abc|271=x|", {0, 0, 0, 0}},
      {"empty price stores 0", "269=1|270=|271=3|", {0, 0, 0, 3}},
      {"scanf-style prefix",
       "269=0|270= 1.5e1xyz|271=+2.|269=1|270=-.5|271=1E2|",
       {15, -0.5, 2, 100}},
      {"other entry types are ignored",
       "269=2|270=7|271=8|269=0|270=1.1|271=1|269=B|270=6|",
       {1.1, 0, 1, 0}},
      {"type is matched whole", "269=00|270=7|271=8|269=1 |270=6|271=5|", {0, 0, 0, 0}},
      {"tags match only at a field start", "269=0|1270=7|270=1.1|5271=4|271=2|", {1.1, 0, 2, 0}},
      {"no entries", "", {0, 0, 0, 0}},
  };
  // The cases can share one symbol because a full refresh replaces the cached quote, so nothing of
  // one case shows in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw->handleMarketDataSnapshot(
        direct, *s, MessageView(fixMsg(std::string("35=W|262=R|55=EURUSD|") + c.entries)));
    // Emptying the queue in each round keeps the count at one record per message.
    auto got = drain(gw->GetMarketData());
    ASSERT_EQ(got.size(), 1u);
    expectQuote(got[0], c.want);
    expectQuote(*gw->CachedQuote("EURUSD"), c.want);
  }
}

TEST_F(MarketDataTest, SnapshotReplacesCachedQuoteWhole) {
  cacheEURUSD({1.1, 1.2, 10, 20});
  // Held across the refresh to show that the cache takes a new record instead of writing into this
  // one.
  auto old = gw->CachedQuote("EURUSD");
  gw->handleMarketDataSnapshot(direct, *s,
                               MessageView(fixMsg("35=W|262=R|55=EURUSD|269=0|270=1.15|271=30|")));
  // The message has no offer, so Ask and AskSize fall to 0 instead of keeping 1.2 and 20.
  expectQuote(*gw->CachedQuote("EURUSD"), {1.15, 0, 30, 0});
  // The record handed out earlier is never modified.
  expectQuote(*old, {1.1, 1.2, 10, 20});
}

TEST_F(MarketDataTest, SnapshotWithoutSymbolIsCachedUnderEmptySymbol) {
  gw->handleMarketDataSnapshot(direct, *s, MessageView(fixMsg("35=W|262=R|269=0|270=1.5|271=1|")));
  // A missing symbol is treated as the empty string and is a valid cache key for full refreshes.
  // Incremental refreshes differ: they skip an entry that has no symbol.
  auto cached = gw->CachedQuote("");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->Bid, 1.5);
  // The empty symbol leaves two spaces before "Bid", and prices are logged with five decimals, so
  // 1.5 appears as 1.50000.
  EXPECT_TRUE(log.contains("[FIX] MarketData from RUZU Market Data Feed:  Bid=1.50000"));
}

// Only the bid side is in the message, so 1.1/1.2 with sizes 10/20 becomes 1.15/1.2 with 30/20:
// the offer comes from the cached quote.
TEST_F(MarketDataTest, IncrementalBidUpdatesCachedQuote) {
  cacheEURUSD({1.1, 1.2, 10, 20});
  auto old = gw->CachedQuote("EURUSD");
  const Time before = std::chrono::system_clock::now();
  gw->handleMarketDataIncremental(
      direct, *s, MessageView(fixMsg("35=X|262=R0|268=1|279=1|269=0|55=EURUSD|270=1.15|271=30|")));

  auto got = drain(gw->GetMarketData());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Symbol, "EURUSD");
  // The message does carry 262=R0, but records of incremental refreshes leave MDReqID empty.
  EXPECT_EQ(got[0].MDReqID, "");
  EXPECT_EQ(got[0].SessionID, "RUZU2");
  EXPECT_GE(got[0].Timestamp, before);
  expectQuote(got[0], {1.15, 1.2, 30, 20});

  auto cached = gw->CachedQuote("EURUSD");
  // Compares the handles, not the values: an update must swap in another record, because readers
  // may still hold the old one.
  EXPECT_NE(cached, old);
  expectQuote(*cached, {1.15, 1.2, 30, 20});
  EXPECT_EQ(cached->MDReqID, "");
  expectQuote(*old, {1.1, 1.2, 10, 20});
  EXPECT_TRUE(log.lines().empty());  // incremental refreshes are not logged
}

TEST_F(MarketDataTest, IncrementalSkippedEntriesSendNothing) {
  struct Case {
    const char* name;
    const char* body;
  };
  // An entry is applied when its 271 arrives, and by then it needs a symbol, a price above 0 and
  // an action other than delete (279=2). An unreadable first price has no earlier price to fall
  // back on, so it is skipped as well. With 55 after 271 the symbol comes too late.
  const Case cases[] = {
      {"delete", "35=X|279=2|269=0|55=EURUSD|270=1.3|271=5|"},
      {"price 0", "35=X|279=0|269=0|55=EURUSD|270=0|271=5|"},
      {"negative price", "35=X|279=0|269=1|55=EURUSD|270=-1|271=5|"},
      {"unreadable first price", "35=X|279=0|269=1|55=EURUSD|270=abc|271=5|"},
      {"no symbol yet", "35=X|279=0|269=0|270=1.3|271=5|55=EURUSD|"},
      {"no size closes no entry", "35=X|279=0|269=0|55=EURUSD|270=1.3|"},
  };
  // Cached once for all cases, since none of them may change it.
  cacheEURUSD({1.1, 1.2, 10, 20});
  auto cached = gw->CachedQuote("EURUSD");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw->handleMarketDataIncremental(direct, *s, MessageView(fixMsg(c.body)));
    EXPECT_EQ(gw->GetMarketData().size(), 0u);
    // Equality of the handles is stricter than equal numbers: a skipped entry must not even store
    // an identical copy.
    EXPECT_EQ(gw->CachedQuote("EURUSD"), cached);
  }
  // The entry that closed before its 55 must not have been stored under the empty symbol.
  EXPECT_EQ(gw->CachedQuote(""), nullptr);
}

// Within one message, each entry starts from the quote the one before it left, and each applied
// entry queues its own record.
TEST_F(MarketDataTest, IncrementalEntriesBuildOnEachOther) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<Quote> want;
  };
  // Symbol, price and size carry over from entry to entry. In the unreadable price case the offer
  // therefore takes the bid's 1.15, giving 1.15/1.15, and in the unreadable size case it takes the
  // bid's 30. A deleted entry changes no quote but still passes on its symbol: the entry after it
  // has no 55 and is applied to EURUSD.
  const Case cases[] = {
      {"bid then offer: the second carries the first's bid",
       "35=X|268=2|279=1|269=0|55=EURUSD|270=1.15|271=30|279=1|269=1|55=EURUSD|270=1.25|271=40|",
       {{1.15, 1.2, 30, 20}, {1.15, 1.25, 30, 40}}},
      {"symbol carried over to the next entry",
       "35=X|279=1|269=0|55=EURUSD|270=1.15|271=30|279=1|269=1|270=1.25|271=40|",
       {{1.15, 1.2, 30, 20}, {1.15, 1.25, 30, 40}}},
      {"unreadable price keeps the previous entry's",
       "35=X|279=1|269=0|55=EURUSD|270=1.15|271=30|269=1|270=x|271=40|",
       {{1.15, 1.2, 30, 20}, {1.15, 1.15, 30, 40}}},
      {"unreadable size keeps the previous entry's",
       "35=X|279=1|269=0|55=EURUSD|270=1.15|271=30|269=1|270=1.3|271=|",
       {{1.15, 1.2, 30, 20}, {1.15, 1.3, 30, 30}}},
      {"other entry type re-sends the cached quote",
       "35=X|279=0|269=2|55=EURUSD|270=1.5|271=9|",
       {{1.1, 1.2, 10, 20}}},
      {"a delete between applied entries is skipped",
       "35=X|279=2|269=0|55=EURUSD|270=1.0|271=1|279=1|269=1|270=1.3|271=2|",
       {{1.1, 1.3, 10, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case moves the cached quote, so each must start again from 1.1/1.2.
    cacheEURUSD({1.1, 1.2, 10, 20});
    const Time before = std::chrono::system_clock::now();
    gw->handleMarketDataIncremental(direct, *s, MessageView(fixMsg(c.body)));
    auto got = drain(gw->GetMarketData());
    // Must be an ASSERT: the loop below indexes `want` by the position in `got`, which a surplus
    // record would take past the end.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].Symbol, "EURUSD");
      expectQuote(got[i], c.want[i]);
      EXPECT_EQ(got[i].Timestamp, got[0].Timestamp);  // one time stamp per message
      EXPECT_GE(got[i].Timestamp, before);
    }
    // The cache ends at the last record of the message. `want` must not be empty for this, so a
    // case that expects no record belongs in the test above.
    expectQuote(*gw->CachedQuote("EURUSD"), c.want.back());
  }
}

// A message that moves both sides changes the cache once: a program that
// reads the cache meanwhile never sees the new bid with the old offer,
// while the queue still gets a record per entry.
TEST_F(MarketDataTest, IncrementalWithBothSidesIsCachedWhole) {
  constexpr int kMessages = 3000;
  std::atomic<bool> done{false};
  // A plain int is enough: only the reader writes it, and it is read after join(), which orders
  // the two.
  int torn = 0;
  std::thread reader([&] {
    while (!done.load()) {
      // Nothing is cached until the first message, hence the null check. Each message sets Ask to
      // Bid + 1 and both sizes equal, so message 7 gives 7/8 with sizes 7/7. A bid of 7 beside the
      // previous offer, also 7, would count as torn. Whole numbers this small are exact in a
      // double, so != is reliable.
      if (auto q = gw->CachedQuote("EURUSD");
          q && (q->Bid != q->Ask - 1 || q->BidSize != q->AskSize)) {
        ++torn;
      }
    }
  });
  size_t records = 0;
  for (int i = 1; i <= kMessages; ++i) {
    gw->handleMarketDataIncremental(
        direct, *s,
        MessageView(fixMsg(fmt::format("35=X|268=2|279=1|269=0|55=EURUSD|270={}|271={}|279=1|269=1|"
                                       "270={}|271={}|",
                                       i, i, i + 1, i))));
    // Each message adds two records, one per side, which makes 6000 over the run.
    records += drain(gw->GetMarketData()).size();
  }
  // Must come before join(), or the reader would loop for ever and the test would hang.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(records, 2u * kMessages);
  expectQuote(*gw->CachedQuote("EURUSD"), {kMessages, kMessages + 1, kMessages, kMessages});
}

TEST_F(MarketDataTest, IncrementalWithoutCachedQuoteStartsFromZero) {
  gw->handleMarketDataIncremental(direct, *s,
                                  MessageView(fixMsg("35=X|279=0|269=1|55=USDJPY|270=151.2|271=5|"
                                                     "55=GBPUSD|269=0|270=1.27|271=3|")));
  auto got = drain(gw->GetMarketData());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Symbol, "USDJPY");
  expectQuote(got[0], {0, 151.2, 0, 5});
  EXPECT_EQ(got[1].Symbol, "GBPUSD");
  expectQuote(got[1], {1.27, 0, 3, 0});
  expectQuote(*gw->CachedQuote("USDJPY"), {0, 151.2, 0, 5});
  expectQuote(*gw->CachedQuote("GBPUSD"), {1.27, 0, 3, 0});
}

TEST_F(MarketDataTest, FullQueueDropsButCacheIsUpdated) {
  fillMarketData();

  gw->handleMarketDataSnapshot(direct, *s,
                               MessageView(fixMsg("35=W|262=R|55=EURUSD|269=0|270=1.1|271=1|")));
  // The order is fixed: the quote is logged first, then the drop, then the queue's running count.
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[FIX] MarketData from RUZU Market Data Feed: EURUSD Bid=1.10000 Ask=0.00000",
          "[FIX] MarketData channel full, dropping quote for EURUSD",
          "[FIX] Queue marketData full for RUZU Market Data Feed: 1 records dropped so far"}));
  expectQuote(*gw->CachedQuote("EURUSD"), {1.1, 0, 1, 0});

  // Within the second after the first report, a drop has no line.
  log.clear();
  gw->handleMarketDataIncremental(direct, *s,
                                  MessageView(fixMsg("35=X|279=0|269=1|55=EURUSD|270=1.2|271=2|")));
  EXPECT_TRUE(log.lines().empty());
  // The count goes on while the line is held back, so it stands at 2 after the two drops.
  EXPECT_EQ(gw->GetDetailedStatus().at("RUZU2").Dropped.MarketData, 2);
  // The offer of the second message is merged with the bid of the first, although neither record
  // reached the queue.
  expectQuote(*gw->CachedQuote("EURUSD"), {1.1, 1.2, 1, 2});

  // A full queue refuses the new record and does not push out an old one.
  EXPECT_EQ(gw->GetMarketData().size(), 10000u);
  EXPECT_EQ(gw->GetMarketData().tryTake()->Symbol, "");  // only the fillers are queued
}

// Starts with two live subscriptions, so that a reject of one can be shown to leave the other
// alone.
class MarketDataRejectTest : public MarketDataTest {
 protected:
  void SetUp() override {
    // An overriding SetUp replaces the inherited one, which therefore has to be called by hand,
    // before `gw` is used.
    MarketDataTest::SetUp();
    ASSERT_TRUE(attachPeer());
    auto a = gw->SubscribeMarketData("RUZU2", "EURUSD");
    auto b = gw->SubscribeMarketData("RUZU2", "GBPUSD");
    // Both results must hold an ID before they are dereferenced.
    ASSERT_TRUE(a && b);
    eurID = *a;
    gbpID = *b;
    log.clear();
  }

  // The gateway returns these IDs at run time, so the tests build their messages and expectations
  // from them.
  std::string eurID, gbpID;
};

TEST_F(MarketDataRejectTest, RemovesRequestAndDeliversReject) {
  cacheEURUSD({1.1, 1.2, 10, 20});
  auto cached = gw->CachedQuote("EURUSD");
  // `auto` takes a copy, so the comparison below is with the state before the reject.
  const auto symbols = gw->subscriptions().bySymbol();

  gw->handleMarketDataReject(
      direct, *s,
      MessageView(fixMsg("35=Y|34=9|262=" + eurID + "|281=0|58=Unknown symbol, try later|")));

  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[FIX] MarketDataReject from RUZU Market Data Feed: "
                                     "MDReqID=" +
                                     eurID + ", Reason=0, Text=Unknown symbol, try later"});
  // Only the entry under the rejected ID goes. The index by symbol and the cached quote stay as
  // they were.
  EXPECT_EQ(gw->subscriptions().byMDReqID(),
            (std::map<std::string, std::string>{{gbpID, "GBPUSD"}}));
  EXPECT_EQ(gw->subscriptions().bySymbol(), symbols);
  EXPECT_EQ(gw->CachedQuote("EURUSD"), cached);

  auto got = drain(gw->GetMarketDataRejects());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MDReqID, eurID);
  EXPECT_EQ(got[0].Reason, "0");
  EXPECT_EQ(got[0].Text, "Unknown symbol, try later");
  EXPECT_EQ(got[0].SessionID, "RUZU2");
  EXPECT_EQ(gw->GetMarketData().size(), 0u);
}

TEST_F(MarketDataRejectTest, UnknownRequestAndMissingFields) {
  // With no 262 the ID is empty and matches neither request, so both stay. The reject is still
  // logged and queued, with empty fields.
  gw->handleMarketDataReject(direct, *s, MessageView(fixMsg("35=Y|")));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] MarketDataReject from RUZU Market Data "
                                                  "Feed: MDReqID=, Reason=, Text="});
  EXPECT_EQ(gw->subscriptions().byMDReqID().size(), 2u);
  auto got = drain(gw->GetMarketDataRejects());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MDReqID, "");
  EXPECT_EQ(got[0].Reason, "");
  EXPECT_EQ(got[0].Text, "");
}

TEST_F(MarketDataRejectTest, FullQueueDropsButStillForgetsRequest) {
  // 100 records fill the reject queue. They have an empty MDReqID, which the last line of the test
  // uses to show that the new reject was not queued.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(producerSide(gw->GetMarketDataRejects()).tryPut({}));
  gw->handleMarketDataReject(direct, *s, MessageView(fixMsg("35=Y|262=" + gbpID + "|281=1|")));
  // Being an ASSERT, it also guards the access to the second line below.
  ASSERT_EQ(log.lines().size(), 2u);  // no line of its own for the reject, only the count
  EXPECT_EQ(log.lines()[1],
            "[FIX] Queue mdRejects full for RUZU Market Data Feed: 1 records dropped so far");
  // The request is forgotten even though its reject was dropped, so the state does not depend on a
  // consumer draining the queue.
  EXPECT_EQ(gw->subscriptions().byMDReqID(),
            (std::map<std::string, std::string>{{eurID, "EURUSD"}}));
  EXPECT_EQ(gw->GetMarketDataRejects().size(), 100u);
  for (const auto& r : drain(gw->GetMarketDataRejects())) EXPECT_EQ(r.MDReqID, "");
}

}  // namespace
}  // namespace fix::testing
