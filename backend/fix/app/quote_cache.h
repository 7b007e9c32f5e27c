// The latest quote of each symbol, across every session: what CachedQuote
// hands out. The reader threads write it (a full refresh replaces a
// symbol's quote, an incremental refresh merges its entries into it); any
// thread reads. A stored record is never changed, so a reader that holds
// one keeps a consistent quote while later ones replace it. A message
// changes the cache once, after all of its entries: no reader sees a quote
// that holds some of one message's entries and not the others.
//
// Thread-safe. Its lock is a leaf: taken under the sessions' locks (a
// reader's), never with another taken under it.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fix/base/mutex.h"
#include "fix/records.h"

namespace fix {

class QuoteCache {
 public:
  // The symbol's latest quote, or null when none came yet.
  std::shared_ptr<const MarketData> find(const std::string& symbol) const FIX_EXCLUDES(mu_);

  // A full refresh: its quote (everything but the MDReqID) replaces the
  // symbol's whole, so a side it lacks becomes 0.
  void store(const MarketData& md) FIX_EXCLUDES(mu_);

  // One entry of an incremental refresh: the side it sets, and (filled by
  // mergeEntries) the symbol's quote once it is applied.
  struct Entry {
    std::string_view symbol;
    std::string_view entryType;  // MDEntryType: 0 the bid, 1 the offer, any other neither
    double price = 0;
    double size = 0;
    double bid = 0, ask = 0, bidSize = 0, askSize = 0;  // the quote after it
  };

  // The applied entries of one incremental refresh, in message order. Each
  // entry gets its symbol's quote as the cache and the entries before it
  // left it (the four sides; all 0 for a symbol never quoted). Then each
  // symbol's last quote is stored, with `stamp`'s SessionID, Timestamp,
  // MsgSeqNum and ReceivedAt, all in one step: a reader sees the quote
  // before the message or after all of it, and entries of two sessions for
  // one symbol cannot undo each other's side.
  void mergeEntries(std::span<Entry> entries, const MarketData& stamp) FIX_EXCLUDES(mu_);

 private:
  // A symbol's record, and whether find() has handed it out: one that no
  // caller holds is changed in place by the next full refresh, with no
  // record made and none freed.
  struct Slot {
    std::shared_ptr<const MarketData> record;
    mutable std::atomic<bool> handedOut{false};  // set under the shared lock
  };
  mutable SharedMutex mu_;
  std::unordered_map<std::string, Slot> quotes_ FIX_GUARDED_BY(mu_);
};

}  // namespace fix
