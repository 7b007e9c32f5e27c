// Trade capture reports (AE) become TradeCapture records on the trades queue
// (dropped when it is full); acknowledgements of a trade capture report
// request (AQ) are only logged.
#include <chrono>
#include <limits>

#include "fix/app/decoders.h"
#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {

TradeCapture decodeTradeCaptureReport(std::string_view msg, Time received) {
  TradeCapture tc;
  tc.TradeID = std::string(extractTag(msg, tag::ExecID));
  tc.OrderID = std::string(extractTag(msg, tag::OrderID));
  tc.ClOrdID = std::string(extractTag(msg, tag::ClOrdID));
  tc.Symbol = std::string(extractTag(msg, tag::Symbol));
  tc.Account = std::string(extractTag(msg, tag::Account));
  tc.TradeDate = std::string(extractTag(msg, tag::TradeDate));
  const std::string_view side = extractTag(msg, tag::Side);
  if (side == "1") {
    tc.Side = "BUY";
  } else if (side == "2") {
    tc.Side = "SELL";
  }
  scanFloatInto(extractTag(msg, tag::LastQty), tc.Volume);
  scanFloatInto(extractTag(msg, tag::LastPx), tc.Price);
  // An unreadable TransactTime keeps the receive time, silently.
  tc.TransactTime = parseUTCTimestamp(extractTag(msg, tag::TransactTime)).value_or(received);
  return tc;
}

void GatewayImpl::handleTradeCaptureReport(Batch& batch, LPSession& s, std::string_view msg) {
  const Time received = std::chrono::system_clock::now();
  TradeCapture tc = decodeTradeCaptureReport(msg, received);
  tc.SessionID = s.id();
  tc.TimestampMs = unixMillis(received);
  batch.logf("[FIX] TradeCaptureReport from {}: {} {} {:.2f} @ {:.5f} (TradeID={}, Date={})",
             s.name(), tc.Side, Escaped{tc.Symbol}, tc.Volume, tc.Price, Escaped{tc.TradeID},
             Escaped{tc.TradeDate});
  if (!batch.tryPut(trades, std::move(tc))) {
    batch.logf("[FIX] Trade channel full, dropping trade {}",
               Escaped{extractTag(msg, tag::ExecID)});
    countDrop(batch, s, s.drops().trades, "trades");
  }
}

void GatewayImpl::handleTradeCaptureReportAck(Batch& batch, LPSession& s, std::string_view msg) {
  const std::string_view result = extractTag(msg, tag::TradeRequestResult);
  const std::string_view status = extractTag(msg, tag::TradeRequestStatus);
  const std::string_view text = extractTag(msg, tag::Text);
  batch.logf(
      "[FIX] TradeCaptureReportAck from {}: TradeReqID={}, Result={}, Status={}, "
      "TotalReports={}, Text={}",
      s.name(), Escaped{extractTag(msg, tag::TradeRequestID)}, Escaped{result}, Escaped{status},
      Escaped{extractTag(msg, tag::TotNumTradeReports)}, Escaped{text});
  if (result == "99" || status == "2") {
    batch.logf("[FIX] Trade request rejected: {}", Escaped{text});
  }
}

}  // namespace fix
