// The latest state of every order the gateway has sent or heard of, found
// by each ClOrdID the order has had (a replace's or cancel's new one
// included), each order belonging to one session. Open orders are kept for
// as long as they are open; of the final ones (filled, canceled, rejected,
// expired) only the latest `finalKept`, dropped oldest first, so a
// long-running gateway does not grow without bound. The orders are packed
// in an OrderBook (order_book.h), which this object guards.
//
// Thread-safe: the callers' threads (SendOrder and the like) and the
// sessions' readers use it at once. Its lock is a leaf: taken under no
// other lock of the gateway's and with none taken under it. A session ID
// given to it is kept by reference: pass the session's own ID, which
// outlives the store.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/app/order_book.h"
#include "fix/base/error.h"
#include "fix/base/mutex.h"
#include "fix/records.h"

namespace fix {

// Final orders whose state the gateway keeps (open ones are always kept).
inline constexpr size_t kFinalOrdersKept = 10000;

class OrderStore {
 public:
  explicit OrderStore(size_t finalKept = kFinalOrdersKept) : book_(finalKept) {}

  // Starts fetching the slot of an ID that add takes soon.
  void prefetch(std::string_view clOrdID) const FIX_EXCLUDES(mu_);

  // Adds an order of the session, known by its ClOrdID and the earlier
  // ones (an order sent in an earlier run); fails with "duplicate ClOrdID:
  // %s", and adds nothing, when any of them is known already.
  Result<void> add(const std::string& sessionID, TrackedOrder order,
                   const std::vector<std::string>& earlierIDs = {}) FIX_EXCLUDES(mu_);

  // Forgets the session's order just added under this ClOrdID when it
  // never went out (refused before its bytes were written), so that the
  // ID may be sent again.
  void withdraw(const std::string& sessionID, const std::string& clOrdID) FIX_EXCLUDES(mu_);

  // A copy of the session's order known by any of its ClOrdIDs, or none.
  std::optional<TrackedOrder> find(const std::string& sessionID, const std::string& clOrdID) const
      FIX_EXCLUDES(mu_);
  // The state of the order known by the ClOrdID, whichever its session.
  std::optional<OrderStatus> state(const std::string& clOrdID) const FIX_EXCLUDES(mu_);

  // An execution report: the session's order known by clOrdID, else by
  // origClOrdID, else a new one (sent before this gateway started, or by
  // someone else) takes clOrdID, when not empty, as one of its IDs; `apply`
  // moves its state, which is stamped `now` and returned.
  OrderStatus applyReport(const std::string& sessionID, std::string_view clOrdID,
                          std::string_view origClOrdID,
                          const std::function<void(TrackedOrder&)>& apply, Time now)
      FIX_EXCLUDES(mu_);
  // An order cancel reject: its ClOrdID is that of the refused request, so
  // the order is found by origClOrdID, else by clOrdID, and no ID is added;
  // `apply` moves its state, which is stamped `now` and returned. None when
  // the session has no such order (nothing is added).
  std::optional<OrderStatus> applyReject(const std::string& sessionID, std::string_view origClOrdID,
                                         std::string_view clOrdID,
                                         const std::function<void(OrderStatus&)>& apply, Time now)
      FIX_EXCLUDES(mu_);

 private:
  // The session's order known by the ID, or null.
  OrderBook::Order* sessionOrder(const std::string& sessionID, std::string_view clOrdID) const
      FIX_REQUIRES(mu_);
  // Stores the order's moved state; a final one counts among those kept.
  void update(OrderBook::Order* order, TrackedOrder& state, Time now) FIX_REQUIRES(mu_);

  mutable Mutex mu_;
  OrderBook book_ FIX_GUARDED_BY(mu_);
};

}  // namespace fix
