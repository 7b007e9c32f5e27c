#include "fix/app/quote_cache.h"

namespace fix {
namespace {

// MDEntryType (269) values that carry a side of the quote.
constexpr std::string_view kBid = "0";
constexpr std::string_view kOffer = "1";

// Fills a cache record with the quote: everything but its MDReqID.
void fillCacheRecord(const MarketData& md, MarketData& rec) {
  rec.Symbol = md.Symbol;
  rec.SessionID = md.SessionID;
  rec.Bid = md.Bid;
  rec.Ask = md.Ask;
  rec.BidSize = md.BidSize;
  rec.AskSize = md.AskSize;
  rec.Timestamp = md.Timestamp;
  rec.MsgSeqNum = md.MsgSeqNum;
  rec.ReceivedAt = md.ReceivedAt;
}

}  // namespace

std::shared_ptr<const MarketData> QuoteCache::find(const std::string& symbol) const {
  ReaderLock lock(mu_);
  auto it = quotes_.find(symbol);
  return it == quotes_.end() ? nullptr : it->second;
}

void QuoteCache::store(const MarketData& md) {
  auto rec = std::make_shared<MarketData>();
  fillCacheRecord(md, *rec);
  std::shared_ptr<const MarketData> old = std::move(rec);
  {
    WriterLock lock(mu_);
    quotes_[md.Symbol].swap(old);
  }
  // `old` now holds the replaced record, released outside the lock.
}

void QuoteCache::merge(MarketData& md, std::string_view entryType, double price, double size) {
  // Allocated before the lock; filled under it.
  auto fresh = std::make_shared<MarketData>();
  WriterLock lock(mu_);
  std::shared_ptr<const MarketData>& slot = quotes_[md.Symbol];
  if (slot) {
    md.Bid = slot->Bid;
    md.Ask = slot->Ask;
    md.BidSize = slot->BidSize;
    md.AskSize = slot->AskSize;
  }
  if (entryType == kBid) {
    md.Bid = price;
    md.BidSize = size;
  } else if (entryType == kOffer) {
    md.Ask = price;
    md.AskSize = size;
  }
  fillCacheRecord(md, *fresh);
  std::shared_ptr<const MarketData> old = std::move(fresh);
  slot.swap(old);
  lock.unlock();
  // `old` now holds the replaced record, released outside the lock.
}

}  // namespace fix
