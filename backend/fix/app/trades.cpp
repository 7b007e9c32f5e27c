// Trade capture reports (AE) become TradeCapture records on the trades queue
// (dropped when it is full); acknowledgements of a trade capture report
// request (AQ) are only logged.
#include <chrono>
#include <limits>

#include "fix/app/decoders.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// Reads `n` decimal digits at text[pos], or nullopt.
std::optional<int> digitsAt(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// TransactTime (60) as UTC: "YYYYMMDD-HH:MM:SS", optionally followed by '.'
// or ',' and one or more digits of a fraction of a second (milliseconds,
// microseconds or finer; digits past nanoseconds are dropped). The fixed
// millisecond form "YYYYMMDD-HH:MM:SS.sss" is the three-digit case of it.
// Nothing may follow, and every component must be in range for its calendar
// date (leap years included). Instants the clock cannot represent fail too.
std::optional<Time> parseTransactTime(std::string_view text) {
  using namespace std::chrono;
  if (text.size() < 17 || text[8] != '-' || text[11] != ':' || text[14] != ':') return std::nullopt;
  const auto y = digitsAt(text, 0, 4), mo = digitsAt(text, 4, 2), d = digitsAt(text, 6, 2);
  const auto h = digitsAt(text, 9, 2), mi = digitsAt(text, 12, 2), sec = digitsAt(text, 15, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;

  int64_t nanos = 0;
  if (text.size() > 17) {
    if ((text[17] != '.' && text[17] != ',') || text.size() == 18) return std::nullopt;
    int64_t scale = 100'000'000;
    for (size_t i = 18; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
  }

  const int64_t secs = int64_t{sys_days(date).time_since_epoch().count()} * 86400 +
                       int64_t{*h} * 3600 + int64_t{*mi} * 60 + *sec;
  constexpr int64_t kLimit = duration_cast<seconds>(Time::duration::max()).count();
  if (secs >= kLimit || secs <= -kLimit) return std::nullopt;
  return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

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
  tc.TransactTime = parseTransactTime(extractTag(msg, tag::TransactTime)).value_or(received);
  return tc;
}

void GatewayImpl::handleTradeCaptureReport(Batch& batch, LPSession& s, std::string_view msg) {
  const Time received = std::chrono::system_clock::now();
  TradeCapture tc = decodeTradeCaptureReport(msg, received);
  tc.SessionID = s.ID;
  tc.TimestampMs = unixMillis(received);
  batch.logf("[FIX] TradeCaptureReport from {}: {} {} {:.2f} @ {:.5f} (TradeID={}, Date={})",
             s.Name, tc.Side, Escaped{tc.Symbol}, tc.Volume, tc.Price, Escaped{tc.TradeID},
             Escaped{tc.TradeDate});
  if (!batch.tryPut(trades, std::move(tc))) {
    batch.logf("[FIX] Trade channel full, dropping trade {}",
               Escaped{extractTag(msg, tag::ExecID)});
    countDrop(batch, s, s.drops.trades, "trades");
  }
}

void GatewayImpl::handleTradeCaptureReportAck(Batch& batch, LPSession& s, std::string_view msg) {
  const std::string_view result = extractTag(msg, tag::TradeRequestResult);
  const std::string_view status = extractTag(msg, tag::TradeRequestStatus);
  const std::string_view text = extractTag(msg, tag::Text);
  batch.logf(
      "[FIX] TradeCaptureReportAck from {}: TradeReqID={}, Result={}, Status={}, "
      "TotalReports={}, Text={}",
      s.Name, Escaped{extractTag(msg, tag::TradeRequestID)}, Escaped{result}, Escaped{status},
      Escaped{extractTag(msg, tag::TotNumTradeReports)}, Escaped{text});
  if (result == "99" || status == "2") {
    batch.logf("[FIX] Trade request rejected: {}", Escaped{text});
  }
}

}  // namespace fix
