// What an execution report or an order cancel reject does to the state of
// its order. SendOrder records an order as PENDING_NEW before it goes out
// (orders.cpp); each report and cancel reject then moves it, in the order
// store (order_store.h).
#include "fix/app/decoders.h"
#include "fix/base/fail.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// Replaces `field` with the tag's value when the message carries one.
void takeText(std::string& field, std::string_view msg, tag::Tag t) {
  if (const std::string_view v = extractTag(msg, t); !v.empty()) field = std::string(v);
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

OrderStatus GatewayImpl::trackExecutionReport(const LPSession& s, std::string_view msg, Time now) {
  return orders_.applyReport(
      s.id(), extractTag(msg, tag::ClOrdID), extractTag(msg, tag::OrigClOrdID),
      [&msg](TrackedOrder& t) { applyExecutionReport(t.status, t.timeInForce, msg); }, now);
}

OrderStatus GatewayImpl::trackCancelReject(const LPSession& s, std::string_view msg, Time now) {
  const auto apply = [&msg](OrderStatus& st) { applyCancelReject(st, msg); };
  if (auto known = orders_.applyReject(s.id(), extractTag(msg, tag::OrigClOrdID),
                                       extractTag(msg, tag::ClOrdID), apply, now)) {
    return std::move(*known);
  }
  // Nothing known of it: the record says what the reject does.
  OrderStatus st{.OrderID = std::string(extractTag(msg, tag::OrderID)),
                 .ClOrdID = std::string(extractTag(msg, tag::OrigClOrdID)),
                 .SessionID = s.id(),
                 .Timestamp = now,
                 .TimestampMs = unixMillis(now)};
  apply(st);
  return st;
}

}  // namespace fix
