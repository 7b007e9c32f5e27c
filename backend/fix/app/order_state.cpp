// The latest state of every order the gateway has sent or heard of, found
// by each ClOrdID the order has had (a replace's or cancel's new one
// included). SendOrder records an order as PENDING_NEW before it goes out;
// each execution report and cancel reject then updates it. Open orders are
// kept for as long as they are open, packed (order_book.h); of the final
// ones only the latest kFinalOrdersKept, so a long-running gateway does not
// grow without bound.
#include "fix/app/decoders.h"
#include "fix/base/fail.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// An order in one of these states changes no more.
bool isFinal(std::string_view ordStatus) {
  return ordStatus == "FILLED" || ordStatus == "CANCELED" || ordStatus == "REJECTED" ||
         ordStatus == "EXPIRED";
}

// Replaces `field` with the tag's value when the message carries one.
void takeText(std::string& field, const MessageView& msg, tag::Tag t) {
  if (const std::string_view v = msg.get(t); !v.empty()) field = std::string(v);
}

void stamp(OrderStatus& st, Time now) {
  st.Timestamp = now;
  st.TimestampMs = unixMillis(now);
}

}  // namespace

void applyExecutionReport(OrderStatus& st, std::string& timeInForce, const MessageView& msg) {
  takeText(st.ClOrdID, msg, tag::ClOrdID);
  takeText(st.OrderID, msg, tag::OrderID);
  takeText(st.Symbol, msg, tag::Symbol);
  takeText(st.Side, msg, tag::Side);
  takeText(st.OrdType, msg, tag::OrdType);
  takeText(st.Account, msg, tag::Account);
  takeText(timeInForce, msg, tag::TimeInForce);
  if (const std::string_view code = msg.get(tag::OrdStatus); !code.empty()) {
    st.OrdStatus = ordStatusName(code);
  }
  scanFloatInto(msg.get(tag::Price), st.Price);
  scanFloatInto(msg.get(tag::OrderQty), st.OrderQty);
  scanFloatInto(msg.get(tag::CumQty), st.CumQty);
  scanFloatInto(msg.get(tag::LeavesQty), st.LeavesQty);
  scanFloatInto(msg.get(tag::AvgPx), st.AvgPx);
  st.Text = std::string(msg.get(tag::Text));
}

void applyCancelReject(OrderStatus& st, const MessageView& msg) {
  if (const std::string_view code = msg.get(tag::OrdStatus); !code.empty()) {
    st.OrdStatus = ordStatusName(code);
  }
  st.Text = std::string(msg.get(tag::Text));
}

void GatewayImpl::prefetchOrder(std::string_view clOrdID) {
  MutexLock lock(ordersMu_);
  orders_.prefetch(clOrdID);
}

Result<void> GatewayImpl::trackNewOrder(const LPSession& s, OrderStatus status,
                                        std::string timeInForce) {
  return trackRestoredOrder(s, std::move(status), std::move(timeInForce), {});
}

Result<void> GatewayImpl::trackRestoredOrder(const LPSession& s, OrderStatus status,
                                             std::string timeInForce,
                                             const std::vector<std::string>& earlierIDs) {
  TrackedOrder order{.status = std::move(status), .timeInForce = std::move(timeInForce)};
  MutexLock lock(ordersMu_);
  // All or nothing: an ID the book knows would be taken from its order.
  for (const std::string& id : earlierIDs) {
    if (orders_.find(id) != nullptr) return fail("duplicate ClOrdID: {}", Escaped{id});
  }
  if (!orders_.add(order, &s.ID)) {
    return fail("duplicate ClOrdID: {}", Escaped{order.status.ClOrdID});
  }
  if (earlierIDs.empty()) return {};
  OrderBook::Order* restored = orders_.find(order.status.ClOrdID);
  for (const std::string& id : earlierIDs) orders_.addID(restored, id);
  return {};
}

std::optional<GatewayImpl::TrackedOrder> GatewayImpl::trackedOrder(const std::string& sessionID,
                                                                   const std::string& clOrdID) {
  MutexLock lock(ordersMu_);
  const OrderBook::Order* order = orders_.find(clOrdID);
  if (order == nullptr || *OrderBook::session(order) != sessionID) return std::nullopt;
  return orders_.unpack(order);
}

std::optional<OrderStatus> GatewayImpl::OrderState(const std::string& clOrdID) {
  MutexLock lock(ordersMu_);
  const OrderBook::Order* order = orders_.find(clOrdID);
  if (order == nullptr) return std::nullopt;
  return orders_.unpack(order).status;
}

OrderBook::Order* GatewayImpl::sessionOrder(const LPSession& s, std::string_view clOrdID) {
  OrderBook::Order* order = clOrdID.empty() ? nullptr : orders_.find(clOrdID);
  return order != nullptr && OrderBook::session(order) == &s.ID ? order : nullptr;
}

OrderBook::Order* GatewayImpl::orderOf(const LPSession& s, const MessageView& msg) {
  const std::string_view clOrdID = msg.get(tag::ClOrdID);
  OrderBook::Order* order = sessionOrder(s, clOrdID);
  if (order == nullptr) order = sessionOrder(s, msg.get(tag::OrigClOrdID));
  // Else an order sent before this gateway started, or by someone else.
  if (order == nullptr) order = orders_.create(&s.ID);
  if (!clOrdID.empty() && sessionOrder(s, clOrdID) != order) orders_.addID(order, clOrdID);
  return order;
}

OrderStatus GatewayImpl::trackExecutionReport(const LPSession& s, const MessageView& msg,
                                              Time now) {
  MutexLock lock(ordersMu_);
  OrderBook::Order* order = orderOf(s, msg);
  TrackedOrder t = orders_.unpack(order);
  applyExecutionReport(t.status, t.timeInForce, msg);
  stamp(t.status, now);
  orders_.update(order, t, isFinal(t.status.OrdStatus));
  orders_.settle(order);
  return std::move(t.status);
}

OrderStatus GatewayImpl::trackCancelReject(const LPSession& s, const MessageView& msg, Time now) {
  MutexLock lock(ordersMu_);
  // The reject's ClOrdID is that of the refused request: the order keeps
  // its own, so it is found by OrigClOrdID and the refused ID is not added.
  OrderBook::Order* order = sessionOrder(s, msg.get(tag::OrigClOrdID));
  if (order == nullptr) order = sessionOrder(s, msg.get(tag::ClOrdID));
  if (order == nullptr) {
    // Nothing known of it: the record says what the reject does.
    OrderStatus st{.OrderID = std::string(msg.get(tag::OrderID)),
                   .ClOrdID = std::string(msg.get(tag::OrigClOrdID)),
                   .SessionID = s.ID};
    applyCancelReject(st, msg);
    stamp(st, now);
    return st;
  }
  TrackedOrder t = orders_.unpack(order);
  applyCancelReject(t.status, msg);
  stamp(t.status, now);
  orders_.update(order, t, isFinal(t.status.OrdStatus));
  return std::move(t.status);
}

}  // namespace fix
