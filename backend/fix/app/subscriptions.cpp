/*
 * Two maps kept under one lock: add writes both and end clears both, so neither is seen half
 * changed. byMDReqID and bySymbol lock separately, so a change can fall between the two copies.
 */
#include "fix/app/subscriptions.h"

namespace fix {

void Subscriptions::add(const std::string& mdReqID, const std::string& symbol) {
  WriterLock lock(mu_);
  symbols_[mdReqID] = symbol;
  requests_[symbol] = mdReqID;
}

bool Subscriptions::contains(const std::string& mdReqID) const {
  ReaderLock lock(mu_);
  return symbols_.contains(mdReqID);
}

void Subscriptions::forget(const std::string& mdReqID) {
  WriterLock lock(mu_);
  symbols_.erase(mdReqID);
}

bool Subscriptions::end(const std::string& mdReqID, const std::string& symbol) {
  WriterLock lock(mu_);
  if (!symbols_.erase(mdReqID)) return false;
  // After add("A", X) and add("B", X), ending A leaves X's latest at B.
  if (auto latest = requests_.find(symbol);
      latest != requests_.end() && latest->second == mdReqID) {
    requests_.erase(latest);
  }
  return true;
}

std::map<std::string, std::string> Subscriptions::byMDReqID() const {
  ReaderLock lock(mu_);
  return symbols_;
}

std::map<std::string, std::string> Subscriptions::bySymbol() const {
  ReaderLock lock(mu_);
  return requests_;
}

}  // namespace fix
