// Execution reports (8) become ExecutionReport records on execReports, the
// one queue whose put waits for room: a report is never dropped, so a full
// queue holds up the session's reader until a consumer takes one. Each
// report, and each order cancel reject (9), also moves the state of its
// order (order_state.cpp), a copy of which goes on orderStatuses.
#include <chrono>

#include "fix/app/decoders.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// ExecType (150) in words; other codes are kept as received.
std::string execTypeName(std::string_view code) {
  if (code == "0") return "NEW";
  if (code == "2" || code == "F") return "FILLED";
  if (code == "4") return "CANCELED";
  if (code == "8") return "REJECTED";
  return std::string(code);
}

}  // namespace

std::string ordStatusName(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"0", "NEW"},
      {"1", "PARTIALLY_FILLED"},
      {"2", "FILLED"},
      {"3", "DONE_FOR_DAY"},
      {"4", "CANCELED"},
      {"5", "REPLACED"},
      {"6", "PENDING_CANCEL"},
      {"7", "STOPPED"},
      {"8", "REJECTED"},
      {"9", "SUSPENDED"},
      {"A", "PENDING_NEW"},
      {"B", "CALCULATED"},
      {"C", "EXPIRED"},
      {"D", "ACCEPTED_FOR_BIDDING"},
      {"E", "PENDING_REPLACE"},
  };
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  return std::string(code);
}

ExecutionReport decodeExecutionReport(const MessageView& msg) {
  ExecutionReport er;
  er.OrderID = std::string(msg.get(tag::OrderID));
  er.Symbol = std::string(msg.get(tag::Symbol));
  er.Side = std::string(msg.get(tag::Side));
  er.LPOrderID = std::string(msg.get(tag::ExecID));
  er.Text = std::string(msg.get(tag::Text));
  er.ExecType = execTypeName(msg.get(tag::ExecType));
  scanFloatInto(msg.get(tag::LastQty), er.Volume);
  scanFloatInto(msg.get(tag::LastPx), er.Price);
  er.ClOrdID = std::string(msg.get(tag::ClOrdID));
  er.OrigClOrdID = std::string(msg.get(tag::OrigClOrdID));
  er.OrdStatus = ordStatusName(msg.get(tag::OrdStatus));
  scanFloatInto(msg.get(tag::OrderQty), er.OrderQty);
  scanFloatInto(msg.get(tag::CumQty), er.CumQty);
  scanFloatInto(msg.get(tag::LeavesQty), er.LeavesQty);
  scanFloatInto(msg.get(tag::AvgPx), er.AvgPx);
  er.Account = std::string(msg.get(tag::Account));
  er.OrdType = std::string(msg.get(tag::OrdType));
  takeInstructions(er.Instructions, msg);
  return er;
}

void GatewayImpl::handleExecutionReport(Batch& batch, LPSession& s, const MessageView& msg) {
  ExecutionReport er = decodeExecutionReport(msg);
  s.counters().countExecution(msg.get(tag::ExecType));
  const Time now = std::chrono::system_clock::now();
  er.Timestamp = now;
  er.SessionID = s.id();
  batch.logf("[FIX] Execution Report from {}: {} {} {} @ {:.5f}", s.name(), Escaped{er.ExecType},
             Escaped{er.Side}, Escaped{er.Symbol}, er.Price);
  // The order's state moves before either record can be taken.
  OrderStatus status = trackExecutionReport(s, msg, now);
  batch.put(execReports, std::move(er));
  putOrderStatus(batch, s, std::move(status));
}

void GatewayImpl::handleOrderCancelReject(Batch& batch, LPSession& s, const MessageView& msg) {
  batch.logf(
      "[FIX] OrderCancelReject from {}: ClOrdID={}, OrigClOrdID={}, OrdStatus={}, Reason={}, "
      "Text={}",
      s.name(), Escaped{msg.get(tag::ClOrdID)}, Escaped{msg.get(tag::OrigClOrdID)},
      Escaped{msg.get(tag::OrdStatus)}, Escaped{msg.get(tag::CxlRejReason)},
      Escaped{msg.get(tag::Text)});
  putOrderStatus(batch, s, trackCancelReject(s, msg, std::chrono::system_clock::now()));
}

void GatewayImpl::putOrderStatus(Batch& batch, LPSession& s, OrderStatus status) {
  // A full queue drops the record: counted, with no line per record. The
  // state itself is kept either way (OrderState).
  if (!batch.tryPut(orderStatuses, std::move(status))) {
    countDrop(batch, s, s.drops().orderStatuses, "orderStatuses");
  }
}

}  // namespace fix
