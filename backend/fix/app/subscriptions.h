// The market data subscriptions of every session: each MDReqID still
// subscribed, with its symbol, and each symbol's latest MDReqID, whichever
// session sent it. SubscribeMarketData adds to it; UnsubscribeMarketData,
// a MarketDataReject and a reconnect's new request that replaces an old
// one take away.
//
// Thread-safe. Its lock is a leaf: taken under a session's `mu` (a
// reconnect asks what is still subscribed under it), never with another
// taken under it.
#pragma once

#include <map>
#include <string>

#include "fix/base/mutex.h"

namespace fix {

class Subscriptions {
 public:
  // A request for the symbol went out as mdReqID: subscribed, and the
  // symbol's latest.
  void add(const std::string& mdReqID, const std::string& symbol) FIX_EXCLUDES(mu_);
  bool contains(const std::string& mdReqID) const FIX_EXCLUDES(mu_);
  // The request has ended (rejected, or replaced by a later one): no
  // longer subscribed. Its symbol's latest stays as it is.
  void forget(const std::string& mdReqID) FIX_EXCLUDES(mu_);
  // The caller ends the symbol's request mdReqID: no longer subscribed, nor
  // the symbol's latest (another session's later request for it stays).
  // False, and nothing changed, when it was not subscribed.
  bool end(const std::string& mdReqID, const std::string& symbol) FIX_EXCLUDES(mu_);

  // Copies, for status and tests: MDReqID -> symbol, symbol -> MDReqID.
  std::map<std::string, std::string> byMDReqID() const FIX_EXCLUDES(mu_);
  std::map<std::string, std::string> bySymbol() const FIX_EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::string> symbols_ FIX_GUARDED_BY(mu_);   // MDReqID -> symbol
  std::map<std::string, std::string> requests_ FIX_GUARDED_BY(mu_);  // symbol -> MDReqID
};

}  // namespace fix
