// The latest state of every order the gateway has sent or heard of, found
// by each ClOrdID the order has had (a replace's or cancel's new one
// included). SendOrder records an order as PENDING_NEW before it goes out;
// each execution report and cancel reject then updates it. Open orders are
// kept for as long as they are open; of the final ones only the latest
// kFinalOrdersKept, so a long-running gateway does not grow without bound.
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
void takeText(std::string& field, std::string_view msg, tag::Tag t) {
  if (const std::string_view v = extractTag(msg, t); !v.empty()) field = std::string(v);
}

void stamp(OrderStatus& st, Time now) {
  st.Timestamp = now;
  st.TimestampMs = unixMillis(now);
}

}  // namespace

void applyExecutionReport(OrderStatus& st, std::string& timeInForce, std::string_view msg) {
  takeText(st.ClOrdID, msg, tag::ClOrdID);
  takeText(st.OrderID, msg, tag::OrderID);
  takeText(st.Symbol, msg, tag::Symbol);
  takeText(st.Side, msg, tag::Side);
  takeText(st.OrdType, msg, tag::OrdType);
  takeText(st.Account, msg, tag::Account);
  takeText(timeInForce, msg, tag::TimeInForce);
  if (const std::string_view code = extractTag(msg, tag::OrdStatus); !code.empty()) {
    st.OrdStatus = ordStatusName(code);
  }
  scanFloatInto(extractTag(msg, tag::Price), st.Price);
  scanFloatInto(extractTag(msg, tag::OrderQty), st.OrderQty);
  scanFloatInto(extractTag(msg, tag::CumQty), st.CumQty);
  scanFloatInto(extractTag(msg, tag::LeavesQty), st.LeavesQty);
  scanFloatInto(extractTag(msg, tag::AvgPx), st.AvgPx);
  st.Text = std::string(extractTag(msg, tag::Text));
}

void applyCancelReject(OrderStatus& st, std::string_view msg) {
  if (const std::string_view code = extractTag(msg, tag::OrdStatus); !code.empty()) {
    st.OrdStatus = ordStatusName(code);
  }
  st.Text = std::string(extractTag(msg, tag::Text));
}

Result<void> GatewayImpl::trackNewOrder(OrderStatus status, std::string timeInForce) {
  auto order = std::make_shared<TrackedOrder>();
  const std::string clOrdID = status.ClOrdID;
  order->clOrdIDs.push_back(clOrdID);
  order->status = std::move(status);
  order->timeInForce = std::move(timeInForce);
  MutexLock lock(ordersMu_);
  if (!orders_.try_emplace(clOrdID, std::move(order)).second) {
    return fail("duplicate ClOrdID: {}", Escaped{clOrdID});
  }
  return {};
}

std::optional<GatewayImpl::TrackedOrder> GatewayImpl::trackedOrder(const std::string& sessionID,
                                                                   const std::string& clOrdID) {
  MutexLock lock(ordersMu_);
  auto it = orders_.find(clOrdID);
  if (it == orders_.end() || it->second->status.SessionID != sessionID) return std::nullopt;
  return *it->second;
}

std::optional<OrderStatus> GatewayImpl::OrderState(const std::string& clOrdID) {
  MutexLock lock(ordersMu_);
  auto it = orders_.find(clOrdID);
  if (it == orders_.end()) return std::nullopt;
  return it->second->status;
}

std::shared_ptr<GatewayImpl::TrackedOrder> GatewayImpl::orderOf(const LPSession& s,
                                                                std::string_view msg) {
  const std::string clOrdID(extractTag(msg, tag::ClOrdID));
  auto find = [&](const std::string& id) FIX_REQUIRES(ordersMu_) {
    std::shared_ptr<TrackedOrder> found;
    auto it = id.empty() ? orders_.end() : orders_.find(id);
    if (it != orders_.end() && it->second->status.SessionID == s.ID) found = it->second;
    return found;
  };
  std::shared_ptr<TrackedOrder> order = find(clOrdID);
  if (!order) order = find(std::string(extractTag(msg, tag::OrigClOrdID)));
  if (!order) {
    // An order sent before this gateway started, or by someone else.
    order = std::make_shared<TrackedOrder>();
    order->status.SessionID = s.ID;
  }
  if (!clOrdID.empty() && find(clOrdID) != order) {
    orders_[clOrdID] = order;
    order->clOrdIDs.push_back(clOrdID);
  }
  return order;
}

void GatewayImpl::keepFinal(const std::shared_ptr<TrackedOrder>& order) {
  if (order->final || !isFinal(order->status.OrdStatus)) return;
  order->final = true;
  finalOrders_.push_back(order);
  while (finalOrders_.size() > kFinalOrdersKept) {
    const std::shared_ptr<TrackedOrder> oldest = std::move(finalOrders_.front());
    finalOrders_.pop_front();
    for (const std::string& id : oldest->clOrdIDs) {
      // An ID taken over by a later order stays with it.
      if (auto it = orders_.find(id); it != orders_.end() && it->second == oldest) {
        orders_.erase(it);
      }
    }
  }
}

OrderStatus GatewayImpl::trackExecutionReport(const LPSession& s, std::string_view msg, Time now) {
  MutexLock lock(ordersMu_);
  std::shared_ptr<TrackedOrder> order = orderOf(s, msg);
  applyExecutionReport(order->status, order->timeInForce, msg);
  stamp(order->status, now);
  keepFinal(order);
  return order->status;
}

OrderStatus GatewayImpl::trackCancelReject(const LPSession& s, std::string_view msg, Time now) {
  MutexLock lock(ordersMu_);
  // The reject's ClOrdID is that of the refused request: the order keeps
  // its own, so it is found by OrigClOrdID and the refused ID is not added.
  std::shared_ptr<TrackedOrder> order;
  for (tag::Tag t : {tag::OrigClOrdID, tag::ClOrdID}) {
    if (order) break;
    auto it = orders_.find(std::string(extractTag(msg, t)));
    if (it != orders_.end() && it->second->status.SessionID == s.ID) order = it->second;
  }
  if (!order) {
    // Nothing known of it: the record says what the reject does.
    OrderStatus st{.OrderID = std::string(extractTag(msg, tag::OrderID)),
                   .ClOrdID = std::string(extractTag(msg, tag::OrigClOrdID)),
                   .SessionID = s.ID};
    applyCancelReject(st, msg);
    stamp(st, now);
    return st;
  }
  applyCancelReject(order->status, msg);
  stamp(order->status, now);
  keepFinal(order);
  return order->status;
}

}  // namespace fix
