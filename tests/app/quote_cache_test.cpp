#include "fix/app/quote_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

MarketData stampOf(std::string session, Time t) {
  return MarketData{.SessionID = std::move(session), .Timestamp = t, .MsgSeqNum = 7};
}

// One incremental entry onto a cached quote (bid 1.1/5, offer 1.2/6) or
// onto none: the entry gets the merged sides, and so does the cache.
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
    QuoteCache::Entry e{.symbol = "EURUSD", .entryType = c.entryType, .price = 2, .size = 9};
    cache.mergeEntries(std::span(&e, 1), stampOf("S2", Time(seconds(200))));
    EXPECT_EQ(e.bid, c.bid);
    EXPECT_EQ(e.ask, c.ask);
    EXPECT_EQ(e.bidSize, c.bidSize);
    EXPECT_EQ(e.askSize, c.askSize);
    auto after = cache.find("EURUSD");
    ASSERT_NE(after, nullptr);
    expectSides(*after, c.bid, c.ask, c.bidSize, c.askSize);
    EXPECT_EQ(after->Symbol, "EURUSD");
    EXPECT_EQ(after->SessionID, "S2");
    EXPECT_EQ(after->Timestamp, Time(seconds(200)));
    EXPECT_EQ(after->MsgSeqNum, 7);
    EXPECT_NE(after, before);  // a new record; the one handed out is left as it was
    if (before) expectSides(*before, 1.1, 1.2, 5, 6);
  }
}

// The entries of one message, several symbols interleaved (more than the
// few the cache looks through one by one): each entry's quote builds on
// the entries of its symbol before it, and the cache ends with each
// symbol's last.
TEST(QuoteCache, EntriesOfOneMessageBuildOnEachOtherPerSymbol) {
  QuoteCache cache;
  cache.store(quote("EURUSD", 1.1, 1.2, 5, 6));
  std::vector<std::string> names;
  for (int k = 0; k < 12; ++k) names.push_back("S" + std::to_string(k));
  std::vector<QuoteCache::Entry> entries;
  entries.push_back({.symbol = "EURUSD", .entryType = "0", .price = 2, .size = 9});
  for (const std::string& n : names)
    entries.push_back({.symbol = n, .entryType = "0", .price = 3, .size = 1});
  for (const std::string& n : names)
    entries.push_back({.symbol = n, .entryType = "1", .price = 4, .size = 2});
  entries.push_back({.symbol = "EURUSD", .entryType = "1", .price = 8, .size = 7});
  cache.mergeEntries(entries, stampOf("S2", Time(seconds(200))));

  EXPECT_EQ(entries.front().bid, 2);
  EXPECT_EQ(entries.front().ask, 1.2);  // the offer as cached, before the message's
  EXPECT_EQ(entries.back().bid, 2);
  EXPECT_EQ(entries.back().ask, 8);
  expectSides(*cache.find("EURUSD"), 2, 8, 9, 7);
  for (size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(entries[1 + k].ask, 0);  // nothing cached before
    EXPECT_EQ(entries[1 + names.size() + k].bid, 3);
    auto got = cache.find(names[k]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Symbol, names[k]);
    expectSides(*got, 3, 4, 1, 2);
  }
}

// While one writer moves both sides of a quote in each message, a reader
// of the cache sees every quote whole: never a new bid with the old offer.
TEST(QuoteCache, AReaderNeverSeesHalfAMessage) {
  QuoteCache cache;
  constexpr int kMessages = 20000;
  std::atomic<bool> done{false};
  int torn = 0;
  std::thread reader([&] {
    while (!done.load()) {
      if (auto q = cache.find("EURUSD"); q && (q->Bid != q->Ask || q->BidSize != q->AskSize)) {
        ++torn;
      }
    }
  });
  for (int i = 1; i <= kMessages; ++i) {
    QuoteCache::Entry both[] = {
        {.symbol = "EURUSD", .entryType = "0", .price = 1.0 * i, .size = 1.0 * i},
        {.symbol = "EURUSD", .entryType = "1", .price = 1.0 * i, .size = 1.0 * i}};
    cache.mergeEntries(both, stampOf("S1", Time(seconds(i))));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  expectSides(*cache.find("EURUSD"), kMessages, kMessages, kMessages, kMessages);
}

// A full refresh changes a record in place when no caller was handed it:
// one that a caller holds, or took while the refreshes go on, keeps its
// quote, and the cache still ends with the last one.
TEST(QuoteCache, ARecordHandedOutNeverChangesUnderFullRefreshes) {
  QuoteCache cache;
  constexpr int kMessages = 20000;
  std::atomic<bool> done{false};
  int changed = 0;
  std::thread reader([&] {
    while (!done.load()) {
      auto q = cache.find("EURUSD");
      if (!q) continue;
      const double seen = q->Bid;
      for (int k = 0; k < 8; ++k) {
        if (q->Bid != seen || q->Ask != seen || q->BidSize != seen || q->AskSize != seen) {
          ++changed;
          break;
        }
      }
    }
  });
  for (int i = 1; i <= kMessages; ++i) cache.store(quote("EURUSD", i, i, i, i));
  done = true;
  reader.join();
  EXPECT_EQ(changed, 0);
  expectSides(*cache.find("EURUSD"), kMessages, kMessages, kMessages, kMessages);
  // Unread refreshes in a row, then one read: the last one.
  cache.store(quote("EURUSD", 1, 2, 3, 4));
  cache.store(quote("EURUSD", 5, 6, 7, 8));
  cache.store(quote("EURUSD", 9, 10, 11, 12));
  expectSides(*cache.find("EURUSD"), 9, 10, 11, 12);
}

// Bids from one session and offers from another, for one symbol at once:
// neither undoes the other's side, so the cache ends with both last ones.
TEST(QuoteCache, EntriesOfTwoWritersForOneSymbolKeepEachOthersSide) {
  QuoteCache cache;
  constexpr int kEntries = 20000;
  auto writer = [&](std::string_view entryType, std::string session) {
    for (int i = 1; i <= kEntries; ++i) {
      QuoteCache::Entry e{
          .symbol = "EURUSD", .entryType = entryType, .price = 1.0 * i, .size = 1.0 * i};
      cache.mergeEntries(std::span(&e, 1), stampOf(session, Time(seconds(i))));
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
