#include "fix/app/quote_cache.h"

namespace fix {
namespace {

// MDEntryType (269) values that carry a side of the quote.
constexpr std::string_view kBid = "0";
constexpr std::string_view kOffer = "1";

// The four prices and sizes of a quote.
void copySides(const MarketData& from, MarketData& to) {
  to.Bid = from.Bid;
  to.Ask = from.Ask;
  to.BidSize = from.BidSize;
  to.AskSize = from.AskSize;
}

// Fills a cache record with the quote: everything but its MDReqID.
void fillCacheRecord(const MarketData& md, MarketData& rec) {
  rec.Symbol = md.Symbol;
  rec.SessionID = md.SessionID;
  copySides(md, rec);
  rec.Timestamp = md.Timestamp;
  rec.MsgSeqNum = md.MsgSeqNum;
  rec.ReceivedAt = md.ReceivedAt;
}

}  // namespace

std::shared_ptr<const MarketData> QuoteCache::find(const std::string& symbol) const {
  ReaderLock lock(mu_);
  auto it = quotes_.find(symbol);
  if (it == quotes_.end()) return nullptr;
  if (!it->second.handedOut.load(std::memory_order_relaxed)) {
    it->second.handedOut.store(true, std::memory_order_relaxed);
  }
  return it->second.record;
}

void QuoteCache::store(const MarketData& md) {
  {
    WriterLock lock(mu_);
    Slot& slot = quotes_[md.Symbol];
    if (slot.record && !slot.handedOut.load(std::memory_order_relaxed)) {
      // Nobody holds it, and nobody can take it before the lock is let go.
      fillCacheRecord(md, const_cast<MarketData&>(*slot.record));
      return;
    }
  }
  auto rec = std::make_shared<MarketData>();
  fillCacheRecord(md, *rec);
  std::shared_ptr<const MarketData> old = std::move(rec);
  {
    WriterLock lock(mu_);
    Slot& slot = quotes_[md.Symbol];
    slot.record.swap(old);
    slot.handedOut.store(false, std::memory_order_relaxed);
  }
  // `old` now holds the replaced record, released outside the lock.
}

void QuoteCache::mergeEntries(std::span<Entry> entries, const MarketData& stamp) {
  if (entries.empty()) return;
  // The symbols of the message, each with the record it will store, made
  // before the lock. Kept per thread, so that a reader allocates only the
  // records themselves; a message seldom names more than one symbol.
  struct Symbol {
    std::string_view name;
    MarketData* quote;                         // the record being built
    std::shared_ptr<const MarketData> record;  // it, then the one it replaced
    Slot* slot;                                // its place in the cache
  };
  thread_local std::vector<Symbol> symbols;
  thread_local std::vector<uint32_t> symbolOf;
  thread_local std::unordered_map<std::string_view, uint32_t> index;  // past a few symbols
  constexpr size_t kScanned = 8;
  symbols.clear();
  symbolOf.resize(entries.size());
  if (!index.empty()) index.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = entries[i].symbol;
    uint32_t k = 0;
    if (i > 0 && entries[i - 1].symbol == name) {
      k = symbolOf[i - 1];
    } else {
      if (symbols.size() <= kScanned) {
        while (k < symbols.size() && symbols[k].name != name) ++k;
      } else if (auto it = index.find(name); it != index.end()) {
        k = it->second;
      } else {
        k = static_cast<uint32_t>(symbols.size());
      }
      if (k == symbols.size()) {
        auto rec = std::make_shared<MarketData>();
        fillCacheRecord(stamp, *rec);
        rec->Symbol = std::string(name);
        MarketData* quote = rec.get();
        symbols.push_back(
            Symbol{.name = name, .quote = quote, .record = std::move(rec), .slot = nullptr});
        if (symbols.size() > kScanned) {
          if (index.empty()) {
            for (uint32_t j = 0; j < symbols.size(); ++j) index.emplace(symbols[j].name, j);
          } else {
            index.emplace(name, k);
          }
        }
      }
    }
    symbolOf[i] = k;
  }
  {
    WriterLock lock(mu_);
    for (Symbol& sym : symbols) {
      // A node's place stays put while others are added.
      sym.slot = &quotes_[sym.quote->Symbol];
      if (sym.slot->record) copySides(*sym.slot->record, *sym.quote);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      Entry& e = entries[i];
      MarketData& q = *symbols[symbolOf[i]].quote;
      if (e.entryType == kBid) {
        q.Bid = e.price;
        q.BidSize = e.size;
      } else if (e.entryType == kOffer) {
        q.Ask = e.price;
        q.AskSize = e.size;
      }
      e.bid = q.Bid;
      e.ask = q.Ask;
      e.bidSize = q.BidSize;
      e.askSize = q.AskSize;
    }
    for (Symbol& sym : symbols) {
      sym.slot->record.swap(sym.record);
      sym.slot->handedOut.store(false, std::memory_order_relaxed);
    }
  }
  // The records replaced are released outside the lock.
  symbols.clear();
}

}  // namespace fix
