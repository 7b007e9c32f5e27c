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
void takeText(std::string& field, const MessageView& msg, tag::Tag t) {
  if (const std::string_view v = msg.get(t); !v.empty()) field = std::string(v);
}

}  // namespace

void takeInstructions(OrderInstructions& in, const MessageView& msg) {
  for (const auto& [field, t] : {std::pair{&in.TimeInForce, tag::TimeInForce},
                                 {&in.ExpireTime, tag::ExpireTime},
                                 {&in.ExpireDate, tag::ExpireDate},
                                 {&in.ExecInst, tag::ExecInst},
                                 {&in.ExDestination, tag::ExDestination},
                                 {&in.Currency, tag::Currency},
                                 {&in.SecurityID, tag::SecurityID},
                                 {&in.SecurityIDSource, tag::SecurityIDSource},
                                 {&in.HandlInst, tag::HandlInst}}) {
    takeText(*field, msg, t);
  }
  scanFloatInto(msg.get(tag::StopPx), in.StopPx);
  scanFloatInto(msg.get(tag::MinQty), in.MinQty);
  scanFloatInto(msg.get(tag::MaxFloor), in.MaxFloor);
}

void applyExecutionReport(OrderStatus& st, const MessageView& msg) {
  takeText(st.ClOrdID, msg, tag::ClOrdID);
  takeText(st.OrderID, msg, tag::OrderID);
  takeText(st.Symbol, msg, tag::Symbol);
  takeText(st.Side, msg, tag::Side);
  takeText(st.OrdType, msg, tag::OrdType);
  takeText(st.Account, msg, tag::Account);
  takeInstructions(st.Instructions, msg);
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

OrderStatus GatewayImpl::trackExecutionReport(const LPSession& s, const MessageView& msg,
                                              Time now) {
  return orders_.applyReport(
      s.id(), msg.get(tag::ClOrdID), msg.get(tag::OrigClOrdID),
      [&msg](TrackedOrder& t) { applyExecutionReport(t.status, msg); }, now);
}

OrderStatus GatewayImpl::trackCancelReject(const LPSession& s, const MessageView& msg, Time now) {
  const auto apply = [&msg](OrderStatus& st) { applyCancelReject(st, msg); };
  if (auto known = orders_.applyReject(s.id(), msg.get(tag::OrigClOrdID), msg.get(tag::ClOrdID),
                                       apply, now)) {
    return std::move(*known);
  }
  // Nothing known of it: the record says what the reject does.
  OrderStatus st{.OrderID = std::string(msg.get(tag::OrderID)),
                 .ClOrdID = std::string(msg.get(tag::OrigClOrdID)),
                 .SessionID = s.id(),
                 .Timestamp = now,
                 .TimestampMs = unixMillis(now)};
  apply(st);
  return st;
}

}  // namespace fix
