#include "fix/app/quote_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fix {
namespace {

using std::chrono::seconds;

MarketData quote(std::string symbol, double bid, double ask, double bidSize, double askSize) {
  return MarketData{.Symbol = std::move(symbol),
                    .Bid = bid,
                    .Ask = ask,
                    .BidSize = bidSize,
                    .AskSize = askSize,
                    .MDReqID = "MD1",
                    .SessionID = "S1",
                    .Timestamp = Time(seconds(100))};
}

// Everything of the quote that the cache keeps.
void expectSides(const MarketData& got, double bid, double ask, double bidSize, double askSize) {
  EXPECT_EQ(got.Bid, bid);
  EXPECT_EQ(got.Ask, ask);
  EXPECT_EQ(got.BidSize, bidSize);
  EXPECT_EQ(got.AskSize, askSize);
}

TEST(QuoteCache, AFullRefreshReplacesTheQuoteWhole) {
  QuoteCache cache;
  EXPECT_EQ(cache.find("EURUSD"), nullptr);
  cache.store(quote("EURUSD", 1.1, 1.2, 5, 6));
  auto first = cache.find("EURUSD");
  ASSERT_NE(first, nullptr);
  expectSides(*first, 1.1, 1.2, 5, 6);
  EXPECT_EQ(first->SessionID, "S1");
  EXPECT_EQ(first->Timestamp, Time(seconds(100)));
  EXPECT_EQ(first->MDReqID, "");  // a cache record names no request

  // A refresh without an offer: the cached offer becomes 0, and the record
  // handed out before keeps what it had.
  MarketData bidOnly = quote("EURUSD", 1.3, 0, 7, 0);
  bidOnly.SessionID = "S2";
  cache.store(bidOnly);
  auto second = cache.find("EURUSD");
  ASSERT_NE(second, nullptr);
  expectSides(*second, 1.3, 0, 7, 0);
  EXPECT_EQ(second->SessionID, "S2");
  expectSides(*first, 1.1, 1.2, 5, 6);
  EXPECT_EQ(first->SessionID, "S1");
  EXPECT_EQ(cache.find("GBPUSD"), nullptr);
}

// One incremental entry onto a cached quote (bid 1.1/5, offer 1.2/6) or
// onto none: the caller's record gets the merged sides, and so does the
// cache.
TEST(QuoteCache, AnIncrementalEntryMergesIntoTheCachedSides) {
  struct Case {
    const char* name;
    bool cached;
    std::string_view entryType;
    double bid, ask, bidSize, askSize;  // after the entry (price 2, size 9)
  };
  const Case cases[] = {
      {"bid", true, "0", 2, 1.2, 9, 6},
      {"offer", true, "1", 1.1, 2, 5, 9},
      {"another type leaves both sides", true, "2", 1.1, 1.2, 5, 6},
      {"bid with nothing cached", false, "0", 2, 0, 9, 0},
      {"offer with nothing cached", false, "1", 0, 2, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuoteCache cache;
    if (c.cached) cache.store(quote("EURUSD", 1.1, 1.2, 5, 6));
    auto before = cache.find("EURUSD");
    MarketData md{.Symbol = "EURUSD", .SessionID = "S2", .Timestamp = Time(seconds(200))};
    cache.merge(md, c.entryType, 2, 9);
    expectSides(md, c.bid, c.ask, c.bidSize, c.askSize);
    auto after = cache.find("EURUSD");
    ASSERT_NE(after, nullptr);
    expectSides(*after, c.bid, c.ask, c.bidSize, c.askSize);
    EXPECT_EQ(after->SessionID, "S2");
    EXPECT_EQ(after->Timestamp, Time(seconds(200)));
    EXPECT_NE(after, before);  // a new record; the one handed out is left as it was
    if (before) expectSides(*before, 1.1, 1.2, 5, 6);
  }
}

// Bids from one session and offers from another, for one symbol at once:
// neither undoes the other's side, so the cache ends with both last ones.
TEST(QuoteCache, EntriesOfTwoWritersForOneSymbolKeepEachOthersSide) {
  QuoteCache cache;
  constexpr int kEntries = 20000;
  auto writer = [&](std::string_view entryType, std::string session) {
    for (int i = 1; i <= kEntries; ++i) {
      MarketData md{.Symbol = "EURUSD", .SessionID = session};
      cache.merge(md, entryType, i, i);
    }
  };
  std::thread bids(writer, "0", "S1");
  std::thread offers(writer, "1", "S2");
  bids.join();
  offers.join();
  auto last = cache.find("EURUSD");
  ASSERT_NE(last, nullptr);
  expectSides(*last, kEntries, kEntries, kEntries, kEntries);
}

}  // namespace
}  // namespace fix
