// The latest quote of each symbol, across every session: what CachedQuote
// hands out. The reader threads write it (a full refresh replaces a
// symbol's quote, an incremental entry merges into it); any thread reads.
// A stored record is never changed, so a reader that holds one keeps a
// consistent quote while later ones replace it.
//
// Thread-safe. Its lock is a leaf: taken under the sessions' locks (a
// reader's), never with another taken under it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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

  // One incremental entry: md (symbol, session, time set) takes the cached
  // sides of its symbol, then the entry's side (MDEntryType 0 the bid, 1 the
  // offer; any other leaves both), and becomes the cached quote, all in one
  // step, so entries of two sessions for one symbol cannot undo each
  // other's side.
  void merge(MarketData& md, std::string_view entryType, double price, double size)
      FIX_EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const MarketData>> quotes_ FIX_GUARDED_BY(mu_);
};

}  // namespace fix
