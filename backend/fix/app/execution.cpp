// Execution reports (8) become ExecutionReport records on execReports, the
// one queue whose put waits for room: a report is never dropped, so a full
// queue holds up the session's reader until a consumer takes one. Order
// cancel rejects (9) are only logged.
#include <chrono>

#include "fix/app/fields.h"
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/gateway.h"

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

void FIXGateway::handleExecutionReport(LPSession& s, std::string_view msg) {
  ExecutionReport er;
  er.OrderID = std::string(extractTag(msg, "37"));
  er.Symbol = std::string(extractTag(msg, "55"));
  er.Side = std::string(extractTag(msg, "54"));
  er.LPOrderID = std::string(extractTag(msg, "17"));
  er.Text = std::string(extractTag(msg, "58"));
  er.Timestamp = std::chrono::system_clock::now();
  er.ExecType = execTypeName(extractTag(msg, "150"));
  scanFloatInto(extractTag(msg, "32"), er.Volume);
  scanFloatInto(extractTag(msg, "31"), er.Price);

  logf("[FIX] Execution Report from {}: {} {} {} @ {:.5f}", s.Name, er.ExecType, er.Side, er.Symbol,
       er.Price);
  execReports.put(std::move(er));
}

void FIXGateway::handleOrderCancelReject(LPSession& s, std::string_view msg) {
  logf(
      "[FIX] OrderCancelReject from {}: ClOrdID={}, OrigClOrdID={}, OrdStatus={}, Reason={}, "
      "Text={}",
      s.Name, extractTag(msg, "11"), extractTag(msg, "41"), extractTag(msg, "39"),
      extractTag(msg, "102"), extractTag(msg, "58"));
}

}  // namespace fix
