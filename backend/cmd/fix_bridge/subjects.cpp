#include "cmd/fix_bridge/subjects.h"

#include <fmt/format.h>

#include <unordered_set>

#include "fix/base/text.h"

namespace fix::bridge {
namespace {

bool keptInToken(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

nlohmann::json toJSON(const MarketData& r) {
  return {{"symbol", r.Symbol},
          {"bid", r.Bid},
          {"ask", r.Ask},
          {"bidSize", r.BidSize},
          {"askSize", r.AskSize},
          {"mdReqID", r.MDReqID},
          {"sessionID", r.SessionID},
          {"timestamp", formatRFC3339(r.Timestamp)}};
}

nlohmann::json toJSON(const MarketDataReject& r) {
  return {
      {"mdReqID", r.MDReqID}, {"reason", r.Reason}, {"text", r.Text}, {"sessionID", r.SessionID}};
}

nlohmann::json toJSON(const ExecutionReport& r) {
  return {{"orderID", r.OrderID},
          {"execType", r.ExecType},
          {"symbol", r.Symbol},
          {"side", r.Side},
          {"volume", r.Volume},
          {"price", r.Price},
          {"lpOrderID", r.LPOrderID},
          {"text", r.Text},
          {"timestamp", formatRFC3339(r.Timestamp)},
          {"clOrdID", r.ClOrdID},
          {"origClOrdID", r.OrigClOrdID},
          {"ordStatus", r.OrdStatus},
          {"orderQty", r.OrderQty},
          {"cumQty", r.CumQty},
          {"leavesQty", r.LeavesQty},
          {"avgPx", r.AvgPx},
          {"account", r.Account},
          {"sessionID", r.SessionID}};
}

nlohmann::json toJSON(const Position& r) {
  return {{"symbol", r.Symbol},          {"side", r.Side},
          {"volume", r.Volume},          {"entryPrice", r.EntryPrice},
          {"currentPnL", r.CurrentPnL},  {"posReqID", r.PosReqID},
          {"sessionID", r.SessionID},    {"account", r.Account},
          {"positionID", r.PositionID},  {"timestamp", formatRFC3339(r.Timestamp)},
          {"timestampMs", r.TimestampMs}};
}

nlohmann::json toJSON(const TradeCapture& r) {
  return {{"tradeID", r.TradeID},     {"orderID", r.OrderID},
          {"clOrdID", r.ClOrdID},     {"symbol", r.Symbol},
          {"side", r.Side},           {"volume", r.Volume},
          {"price", r.Price},         {"account", r.Account},
          {"tradeDate", r.TradeDate}, {"transactTime", formatRFC3339(r.TransactTime)},
          {"sessionID", r.SessionID}, {"timestampMs", r.TimestampMs}};
}

nlohmann::json toJSON(const OrderStatus& r) {
  return {{"orderID", r.OrderID},
          {"clOrdID", r.ClOrdID},
          {"symbol", r.Symbol},
          {"side", r.Side},
          {"ordStatus", r.OrdStatus},
          {"ordType", r.OrdType},
          {"price", r.Price},
          {"orderQty", r.OrderQty},
          {"cumQty", r.CumQty},
          {"leavesQty", r.LeavesQty},
          {"avgPx", r.AvgPx},
          {"account", r.Account},
          {"text", r.Text},
          {"sessionID", r.SessionID},
          {"timestamp", formatRFC3339(r.Timestamp)},
          {"timestampMs", r.TimestampMs}};
}

nlohmann::json toJSON(const SecurityList& r) {
  nlohmann::json securities = nlohmann::json::array();
  for (const Security& s : r.Securities) {
    securities.push_back(
        {{"symbol", s.Symbol}, {"securityType", s.SecurityType}, {"currency", s.Currency}});
  }
  return {{"securityReqID", r.SecurityReqID},
          {"securityResponseID", r.SecurityResponseID},
          {"result", r.Result},
          {"securities", std::move(securities)},
          {"text", r.Text},
          {"sessionID", r.SessionID},
          {"timestamp", formatRFC3339(r.Timestamp)}};
}

// A raw record's fields as [tag, value] pairs, in wire order.
nlohmann::json toJSON(const RawMessage& r) {
  nlohmann::json fields = nlohmann::json::array();
  for (const Field& f : r.Fields) fields.push_back({f.Tag, f.Value});
  return {{"msgType", r.MsgType},
          {"fields", std::move(fields)},
          {"sessionID", r.SessionID},
          {"timestamp", formatRFC3339(r.Timestamp)}};
}

struct Kind {
  const char* operator()(const MarketData&) const { return "md"; }
  const char* operator()(const MarketDataReject&) const { return "mdreject"; }
  const char* operator()(const ExecutionReport&) const { return "exec"; }
  const char* operator()(const Position&) const { return "position"; }
  const char* operator()(const TradeCapture&) const { return "trade"; }
  const char* operator()(const OrderStatus&) const { return "order"; }
  const char* operator()(const SecurityList&) const { return "seclist"; }
  const char* operator()(const RawMessage&) const { return "msg"; }
};

}  // namespace

std::string escapeToken(std::string_view text) {
  if (text.empty()) return "=";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInToken(c)) {
      out.push_back(ch);
    } else {
      fmt::format_to(std::back_inserter(out), "={:02X}", c);
    }
  }
  return out;
}

nlohmann::json recordJSON(const HandedRecord& record) {
  nlohmann::json j = std::visit([](const auto& r) { return toJSON(r); }, record.Item);
  j["msgSeqNum"] = record.MsgSeqNum;
  return j;
}

bool isQuote(const Record& record) { return std::holds_alternative<MarketData>(record); }

std::vector<bool> supersededQuotes(const std::vector<HandedRecord>& records) {
  std::vector<bool> superseded(records.size());
  // A message's records lie together; each run of them is walked from its
  // end, so the first quote of a symbol met is its last.
  std::unordered_set<std::string_view> seen;
  for (size_t end = records.size(); end > 0;) {
    const HandedRecord& last = records[end - 1];
    size_t begin = end - 1;
    while (begin > 0 && records[begin - 1].MsgSeqNum == last.MsgSeqNum &&
           records[begin - 1].SendingTime == last.SendingTime) {
      --begin;
    }
    if (end - begin > 1) {
      seen.clear();
      for (size_t i = end; i-- > begin;) {
        if (const auto* quote = std::get_if<MarketData>(&records[i].Item)) {
          superseded[i] = !seen.insert(quote->Symbol).second;
        }
      }
    }
    end = begin;
  }
  return superseded;
}

std::string recordSubject(const std::string& sessionID, const Record& record) {
  if (const auto* quote = std::get_if<MarketData>(&record)) {
    return fmt::format("fix.md.{}.{}", escapeToken(sessionID), escapeToken(quote->Symbol));
  }
  return fmt::format("fix.evt.{}.{}", escapeToken(sessionID), std::visit(Kind{}, record));
}

std::string messageID(const std::string& sessionID, const HandedRecord& record) {
  return fmt::format("{}:{}:{}:{}", sessionID, record.SendingTime, record.MsgSeqNum, record.Place);
}

std::string dumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string statusSubject(const std::string& sessionID) {
  return "fix.status." + escapeToken(sessionID);
}

}  // namespace fix::bridge
