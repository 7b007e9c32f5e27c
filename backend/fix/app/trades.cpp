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

// Copies each text field into the record, so nothing in it points into msg. SessionID and
// TimestampMs are left for handleTradeCaptureReport to fill.
TradeCapture decodeTradeCaptureReport(const MessageView& msg, Time received) {
  TradeCapture tc;
  tc.TradeID = std::string(msg.get(tag::ExecID));
  tc.OrderID = std::string(msg.get(tag::OrderID));
  tc.ClOrdID = std::string(msg.get(tag::ClOrdID));
  tc.Symbol = std::string(msg.get(tag::Symbol));
  tc.Account = std::string(msg.get(tag::Account));
  tc.TradeDate = std::string(msg.get(tag::TradeDate));
  const std::string_view side = msg.get(tag::Side);
  // Any other code, such as 5 (sell short), leaves Side at its default.
  if (side == "1") {
    tc.Side = "BUY";
  } else if (side == "2") {
    tc.Side = "SELL";
  }
  scanFloatInto(msg.get(tag::LastQty), tc.Volume);
  scanFloatInto(msg.get(tag::LastPx), tc.Price);
  // An unreadable TransactTime keeps the receive time, silently.
  tc.TransactTime = parseUTCTimestamp(msg.get(tag::TransactTime)).value_or(received);
  return tc;
}

void GatewayImpl::handleTradeCaptureReport(Batch& batch, LPSession& s, const MessageView& msg) {
  const Time received = std::chrono::system_clock::now();
  TradeCapture tc = decodeTradeCaptureReport(msg, received);
  tc.SessionID = s.id();
  tc.TimestampMs = unixMillis(received);
  // Logged before the put, which moves tc away.
  batch.logf("[FIX] TradeCaptureReport from {}: {} {} {:.2f} @ {:.5f} (TradeID={}, Date={})",
             s.name(), tc.Side, Escaped{tc.Symbol}, tc.Volume, tc.Price, Escaped{tc.TradeID},
             Escaped{tc.TradeDate});
  if (!batch.tryPut(trades, std::move(tc))) {
    // The id is read from msg again, because tc was moved from even when the queue refused it.
    batch.logf("[FIX] Trade channel full, dropping trade {}", Escaped{msg.get(tag::ExecID)});
    countDrop(batch, s, s.drops().trades, "trades");
  }
}

// Puts no record on a queue, so the views into msg need no copies.
void GatewayImpl::handleTradeCaptureReportAck(Batch& batch, LPSession& s, const MessageView& msg) {
  const std::string_view result = msg.get(tag::TradeRequestResult);
  const std::string_view status = msg.get(tag::TradeRequestStatus);
  const std::string_view text = msg.get(tag::Text);
  batch.logf(
      "[FIX] TradeCaptureReportAck from {}: TradeReqID={}, Result={}, Status={}, "
      "TotalReports={}, Text={}",
      s.name(), Escaped{msg.get(tag::TradeRequestID)}, Escaped{result}, Escaped{status},
      Escaped{msg.get(tag::TotNumTradeReports)}, Escaped{text});
  // Either field alone is enough: Result=99 with Status=0 logs this second line, while Result=1
  // with Status=0 logs only the first.
  if (result == "99" || status == "2") {
    batch.logf("[FIX] Trade request rejected: {}", Escaped{text});
  }
}

}  // namespace fix
