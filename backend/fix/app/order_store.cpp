/*
 * Guards the order book with one lock and turns messages about an order into changes of its state.
 * Each public method takes the lock and then uses the private helpers, which expect it held.
 * Reports and rejects share one path: find the order within the session, unpack it into a copy,
 * let the caller's function change the copy, then stamp it and write it back. Callers receive
 * copies, so no pointer into the book leaves the lock.
 */
#include "fix/app/order_store.h"

#include "fix/base/fail.h"
#include "fix/base/text.h"
#include "fix/codec/message.h"

namespace fix {
namespace {

// An order in one of these states changes no more.
bool isFinal(std::string_view ordStatus) {
  return ordStatus == "FILLED" || ordStatus == "CANCELED" || ordStatus == "REJECTED" ||
         ordStatus == "EXPIRED";
}

void stamp(OrderStatus& st, Time now) {
  st.Timestamp = now;
  st.TimestampMs = unixMillis(now);
}

}  // namespace

void OrderStore::prefetch(std::string_view clOrdID) const {
  MutexLock lock(mu_);
  book_.prefetch(clOrdID);
}

Result<void> OrderStore::add(const std::string& sessionID, TrackedOrder order,
                             const std::vector<std::string>& earlierIDs) {
  MutexLock lock(mu_);
  // All or nothing: an ID the book knows would be taken from its order.
  for (const std::string& id : earlierIDs) {
    // Checked before anything is added, so a clash on the last ID still leaves the book untouched.
    if (book_.find(id) != nullptr) return fail("duplicate ClOrdID: {}", Escaped{id});
  }
  if (!book_.add(order, &sessionID)) {
    return fail("duplicate ClOrdID: {}", Escaped{order.status.ClOrdID});
  }
  if (earlierIDs.empty()) return {};
  OrderBook::Order* restored = book_.find(order.status.ClOrdID);
  for (const std::string& id : earlierIDs) book_.addID(restored, id);
  return {};
}

void OrderStore::withdraw(const std::string& sessionID, const std::string& clOrdID) {
  MutexLock lock(mu_);
  // An ID that belongs to another session's order is left alone.
  if (sessionOrder(sessionID, clOrdID) != nullptr) book_.withdraw(clOrdID);
}

std::optional<TrackedOrder> OrderStore::find(const std::string& sessionID,
                                             const std::string& clOrdID) const {
  MutexLock lock(mu_);
  const OrderBook::Order* order = sessionOrder(sessionID, clOrdID);
  if (order == nullptr) return std::nullopt;
  return book_.unpack(order);
}

std::optional<OrderStatus> OrderStore::state(const std::string& clOrdID) const {
  MutexLock lock(mu_);
  const OrderBook::Order* order = book_.find(clOrdID);
  if (order == nullptr) return std::nullopt;
  return book_.unpack(order).status;
}

OrderBook::Order* OrderStore::sessionOrder(const std::string& sessionID,
                                           std::string_view clOrdID) const {
  // A message without the tag gives an empty ID, which must match no order.
  OrderBook::Order* order = clOrdID.empty() ? nullptr : book_.find(clOrdID);
  // Another session's order counts as unknown, so one counterparty's message cannot move an order
  // held with another.
  return order != nullptr && *OrderBook::session(order) == sessionID ? order : nullptr;
}

void OrderStore::update(OrderBook::Order* order, TrackedOrder& state, Time now) {
  stamp(state.status, now);
  // Finality is worked out from the state just moved: FILLED is final, PENDING_NEW is not.
  book_.update(order, state, isFinal(state.status.OrdStatus));
}

OrderStatus OrderStore::applyReport(const std::string& sessionID, std::string_view clOrdID,
                                    std::string_view origClOrdID,
                                    const std::function<void(TrackedOrder&)>& apply, Time now) {
  MutexLock lock(mu_);
  OrderBook::Order* order = sessionOrder(sessionID, clOrdID);
  if (order == nullptr) order = sessionOrder(sessionID, origClOrdID);
  if (order == nullptr) order = book_.create(&sessionID);
  // For a replace's report with ClOrdID B and OrigClOrdID A, B is unknown and A finds the order; B
  // is then added, and both lead to it.
  if (!clOrdID.empty() && sessionOrder(sessionID, clOrdID) != order) book_.addID(order, clOrdID);
  TrackedOrder t = book_.unpack(order);
  // Runs under the lock, so `apply` must not call back into this store.
  apply(t);
  update(order, t, now);
  // A new order that took no ID is not kept unless it is final.
  book_.settle(order);
  // `t` is this call's own copy; moving out of it leaves the book's order as it is.
  return std::move(t.status);
}

std::optional<OrderStatus> OrderStore::applyReject(const std::string& sessionID,
                                                   std::string_view origClOrdID,
                                                   std::string_view clOrdID,
                                                   const std::function<void(OrderStatus&)>& apply,
                                                   Time now) {
  MutexLock lock(mu_);
  // The reverse of applyReport's order of lookup.
  OrderBook::Order* order = sessionOrder(sessionID, origClOrdID);
  if (order == nullptr) order = sessionOrder(sessionID, clOrdID);
  if (order == nullptr) return std::nullopt;
  TrackedOrder t = book_.unpack(order);
  apply(t.status);
  update(order, t, now);
  return std::move(t.status);
}

}  // namespace fix
