#include "cmd/fix_bridge/subjects.h"

#include <fmt/format.h>

#include <map>

#include "fix/base/text.h"

namespace fix::bridge {
namespace {

bool keptInToken(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// One spelling of each enumeration on the bus, the words the requests
// take: a side is "buy" or "sell" whether the record holds FIX's 54 or the
// library's word; a value without a word stays as received.
std::string sideWord(const std::string& side) {
  if (side == "1" || side == "BUY") return "buy";
  if (side == "2" || side == "SELL") return "sell";
  return side;
}

std::string ordTypeWord(const std::string& ordType) {
  static const std::map<std::string, std::string, std::less<>> words{
      {"1", "market"}, {"2", "limit"}, {"3", "stop"}, {"4", "stop_limit"}};
  const auto it = words.find(ordType);
  return it != words.end() ? it->second : ordType;
}

// ExecType (150): the library words the common codes; the rest get their
// FIX 4.4 names here, so that a consumer meets words only.
std::string execTypeWord(const std::string& execType) {
  static const std::map<std::string, std::string, std::less<>> words{
      {"1", "PARTIAL_FILL"},    {"3", "DONE_FOR_DAY"},    {"5", "REPLACED"},
      {"6", "PENDING_CANCEL"},  {"7", "STOPPED"},         {"9", "SUSPENDED"},
      {"A", "PENDING_NEW"},     {"B", "CALCULATED"},      {"C", "EXPIRED"},
      {"D", "RESTATED"},        {"E", "PENDING_REPLACE"}, {"G", "TRADE_CORRECT"},
      {"H", "TRADE_CANCEL"},    {"I", "ORDER_STATUS"}};
  const auto it = words.find(execType);
  return it != words.end() ? it->second : execType;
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
          {"execType", execTypeWord(r.ExecType)},
          {"symbol", r.Symbol},
          {"side", sideWord(r.Side)},
          {"lastQty", r.Volume},
          {"lastPx", r.Price},
          // The names of LastQty and LastPx before they said so; kept for
          // one release.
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
  return {{"symbol", r.Symbol},          {"side", sideWord(r.Side)},
          {"volume", r.Volume},          {"entryPrice", r.EntryPrice},
          {"currentPnL", r.CurrentPnL},  {"posReqID", r.PosReqID},
          {"sessionID", r.SessionID},    {"account", r.Account},
          {"positionID", r.PositionID},  {"timestamp", formatRFC3339(r.Timestamp)},
          {"timestampMs", r.TimestampMs}};
}

nlohmann::json toJSON(const TradeCapture& r) {
  return {{"tradeID", r.TradeID},     {"orderID", r.OrderID},
          {"clOrdID", r.ClOrdID},     {"symbol", r.Symbol},
          {"side", sideWord(r.Side)}, {"volume", r.Volume},
          {"price", r.Price},         {"account", r.Account},
          {"tradeDate", r.TradeDate}, {"transactTime", formatRFC3339(r.TransactTime)},
          {"sessionID", r.SessionID}, {"timestampMs", r.TimestampMs}};
}

nlohmann::json toJSON(const OrderStatus& r) {
  return {{"orderID", r.OrderID},
          {"clOrdID", r.ClOrdID},
          {"symbol", r.Symbol},
          {"side", sideWord(r.Side)},
          {"ordStatus", r.OrdStatus},
          {"ordType", ordTypeWord(r.OrdType)},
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

struct Kind {
  const char* operator()(const MarketData&) const { return "md"; }
  const char* operator()(const MarketDataReject&) const { return "mdreject"; }
  const char* operator()(const ExecutionReport&) const { return "exec"; }
  const char* operator()(const Position&) const { return "position"; }
  const char* operator()(const TradeCapture&) const { return "trade"; }
  const char* operator()(const OrderStatus&) const { return "order"; }
  const char* operator()(const SecurityList&) const { return "seclist"; }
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
