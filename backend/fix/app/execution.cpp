// Execution reports (8) become ExecutionReport records on execReports, the
// one queue whose put waits for room: a report is never dropped, so a full
// queue holds up the session's reader until a consumer takes one. Order
// cancel rejects (9) are only logged.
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

ExecutionReport decodeExecutionReport(std::string_view msg) {
  ExecutionReport er;
  er.OrderID = std::string(extractTag(msg, tag::OrderID));
  er.Symbol = std::string(extractTag(msg, tag::Symbol));
  er.Side = std::string(extractTag(msg, tag::Side));
  er.LPOrderID = std::string(extractTag(msg, tag::ExecID));
  er.Text = std::string(extractTag(msg, tag::Text));
  er.ExecType = execTypeName(extractTag(msg, tag::ExecType));
  scanFloatInto(extractTag(msg, tag::LastQty), er.Volume);
  scanFloatInto(extractTag(msg, tag::LastPx), er.Price);
  return er;
}

void GatewayImpl::handleExecutionReport(Batch& batch, LPSession& s, std::string_view msg) {
  ExecutionReport er = decodeExecutionReport(msg);
  er.Timestamp = std::chrono::system_clock::now();
  batch.logf("[FIX] Execution Report from {}: {} {} {} @ {:.5f}", s.Name, Escaped{er.ExecType},
             Escaped{er.Side}, Escaped{er.Symbol}, er.Price);
  batch.put(execReports, std::move(er));
}

void GatewayImpl::handleOrderCancelReject(Batch& batch, LPSession& s, std::string_view msg) {
  batch.logf(
      "[FIX] OrderCancelReject from {}: ClOrdID={}, OrigClOrdID={}, OrdStatus={}, Reason={}, "
      "Text={}",
      s.Name, Escaped{extractTag(msg, tag::ClOrdID)}, Escaped{extractTag(msg, tag::OrigClOrdID)},
      Escaped{extractTag(msg, tag::OrdStatus)}, Escaped{extractTag(msg, tag::CxlRejReason)},
      Escaped{extractTag(msg, tag::Text)});
}

}  // namespace fix
