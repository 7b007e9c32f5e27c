#include "cmd/fix_bridge/subjects.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <type_traits>
#include <unordered_set>

#include "fix/base/text.h"

namespace fix::bridge {
namespace {

// Spelled-out ranges keep the answer independent of the locale, and bytes from 0x80 up fall
// outside them. '=' is left out on purpose: it is escaped to "=3D" itself, so an '=' in the result
// can only start an escape.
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
      {"1", "PARTIAL_FILL"},   {"3", "DONE_FOR_DAY"},    {"5", "REPLACED"},
      {"6", "PENDING_CANCEL"}, {"7", "STOPPED"},         {"9", "SUSPENDED"},
      {"A", "PENDING_NEW"},    {"B", "CALCULATED"},      {"C", "EXPIRED"},
      {"D", "RESTATED"},       {"E", "PENDING_REPLACE"}, {"G", "TRADE_CORRECT"},
      {"H", "TRADE_CANCEL"},   {"I", "ORDER_STATUS"}};
  const auto it = words.find(execType);
  return it != words.end() ? it->second : execType;
}

// A record's JSON written straight into its text: building an
// nlohmann::json first cost a few microseconds a record on the hand-over's
// path. Strings are escaped as JSON wants, with invalid UTF-8 (a
// counterparty's Latin-1 Text) replaced by U+FFFD rather than refused;
// numbers are written in the shortest form that reads back the same.
class Writer {
 public:
  Writer() { out_.reserve(512); }
  Writer& text(std::string_view key, std::string_view value) {
    name(key);
    quoted(value);
    return *this;
  }
  Writer& number(std::string_view key, double value) {
    name(key);
    if (std::isfinite(value)) {
      fmt::format_to(std::back_inserter(out_), "{}", value);
    } else {
      out_ += "null";
    }
    return *this;
  }
  Writer& integer(std::string_view key, int64_t value) {
    name(key);
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  Writer& time(std::string_view key, Time t) { return text(key, formatRFC3339(t)); }
  // A member whose value is written by `fill` on the same writer.
  template <typename F>
  Writer& raw(std::string_view key, F&& fill) {
    name(key);
    fill(*this);
    return *this;
  }
  void open(char c) {
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  void element() {
    if (!first_) out_ += ',';
    first_ = true;
  }
  std::string take() && { return std::move(out_); }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    quoted(key);
    out_ += ':';
  }
  void quoted(std::string_view v) {
    out_ += '"';
    size_t i = 0;
    while (i < v.size()) {
      const auto c = static_cast<unsigned char>(v[i]);
      if (c >= 0x80) {
        const size_t n = utf8Length(v.substr(i));
        if (n == 0) {
          out_ += "\xEF\xBF\xBD";  // U+FFFD for the byte that does not fit
          ++i;
        } else {
          out_.append(v.data() + i, n);
          i += n;
        }
        continue;
      }
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
    }
    out_ += '"';
  }
  // The length of the well-formed UTF-8 sequence `v` starts with; 0 when
  // it does not start with one (no overlong forms, surrogates or code
  // points past U+10FFFF).
  static size_t utf8Length(std::string_view v) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(v[i]); };
    const auto cont = [&](size_t i) { return i < v.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      if (c == 0xED && b(1) > 0x9F) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  std::string out_;
  bool first_ = true;
};

// TimeInForce (59) in the words the requests take.
std::string timeInForceWord(const std::string& tif) {
  static const std::map<std::string, std::string, std::less<>> words{
      {"0", "day"}, {"1", "gtc"}, {"3", "ioc"}, {"4", "fok"}, {"6", "gtd"}};
  const auto it = words.find(tif);
  return it != words.end() ? it->second : tif;
}

// Fields as [{"tag": N, "value": "..."}, ...], in the order given.
void writeFields(Writer& list, const std::vector<Field>& fields) {
  list.open('[');
  for (const Field& f : fields) {
    list.element();
    list.open('{');
    list.integer("tag", f.Tag).text("value", f.Value);
    list.close('}');
  }
  list.close(']');
}

// With the session's unread_fields: the fields the decoder did not read.
void writeUnread(Writer& w, const std::vector<Field>& unread) {
  if (!unread.empty()) w.raw("unread", [&](Writer& list) { writeFields(list, unread); });
}

// What an order carries beyond side, quantity, type and price, each under
// its FIX name in camelCase, only when the counterparty gave it.
void writeInstructions(Writer& w, const OrderInstructions& in) {
  forEachInstruction(in, [&](const char* name, const auto& value) {
    std::string key(name);
    key[0] = static_cast<char>(key[0] - 'A' + 'a');
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>) {
      w.number(key, value);
    } else if (key == "timeInForce") {
      w.text(key, timeInForceWord(value));
    } else {
      w.text(key, value);
    }
  });
}

void write(Writer& w, const MarketData& r) {
  w.text("symbol", r.Symbol)
      .number("bid", r.Bid)
      .number("ask", r.Ask)
      .number("bidSize", r.BidSize)
      .number("askSize", r.AskSize)
      .text("mdReqID", r.MDReqID)
      .text("sessionID", r.SessionID)
      .time("timestamp", r.Timestamp);
  writeUnread(w, r.Unread);
}

void write(Writer& w, const MarketDataReject& r) {
  w.text("mdReqID", r.MDReqID)
      .text("reason", r.Reason)
      .text("text", r.Text)
      .text("sessionID", r.SessionID);
  writeUnread(w, r.Unread);
}

void write(Writer& w, const ExecutionReport& r) {
  w.text("orderID", r.OrderID)
      .text("execType", execTypeWord(r.ExecType))
      .text("symbol", r.Symbol)
      .text("side", sideWord(r.Side))
      .number("lastQty", r.Volume)
      .number("lastPx", r.Price)
      // The names of LastQty and LastPx before they said so; kept for one
      // release.
      .number("volume", r.Volume)
      .number("price", r.Price)
      .text("lpOrderID", r.LPOrderID)
      .text("text", r.Text)
      .time("timestamp", r.Timestamp)
      .text("clOrdID", r.ClOrdID)
      .text("origClOrdID", r.OrigClOrdID)
      .text("ordStatus", r.OrdStatus)
      .number("orderQty", r.OrderQty)
      .number("cumQty", r.CumQty)
      .number("leavesQty", r.LeavesQty)
      .number("avgPx", r.AvgPx)
      .text("account", r.Account)
      .text("sessionID", r.SessionID);
  if (!r.OrdType.empty()) w.text("ordType", ordTypeWord(r.OrdType));
  writeInstructions(w, r.Instructions);
  writeUnread(w, r.Unread);
}

void write(Writer& w, const Position& r) {
  w.text("symbol", r.Symbol)
      .text("side", sideWord(r.Side))
      .number("volume", r.Volume)
      .number("entryPrice", r.EntryPrice)
      .number("currentPnL", r.CurrentPnL)
      .text("posReqID", r.PosReqID)
      .text("sessionID", r.SessionID)
      .text("account", r.Account)
      .text("positionID", r.PositionID)
      .time("timestamp", r.Timestamp)
      .integer("timestampMs", r.TimestampMs);
  writeUnread(w, r.Unread);
}

void write(Writer& w, const TradeCapture& r) {
  w.text("tradeID", r.TradeID)
      .text("orderID", r.OrderID)
      .text("clOrdID", r.ClOrdID)
      .text("symbol", r.Symbol)
      .text("side", sideWord(r.Side))
      .number("volume", r.Volume)
      .number("price", r.Price)
      .text("account", r.Account)
      .text("tradeDate", r.TradeDate)
      .time("transactTime", r.TransactTime)
      .text("sessionID", r.SessionID)
      .integer("timestampMs", r.TimestampMs);
  writeUnread(w, r.Unread);
}

void write(Writer& w, const OrderStatus& r) {
  w.text("orderID", r.OrderID)
      .text("clOrdID", r.ClOrdID)
      .text("symbol", r.Symbol)
      .text("side", sideWord(r.Side))
      .text("ordStatus", r.OrdStatus)
      .text("ordType", ordTypeWord(r.OrdType))
      .number("price", r.Price)
      .number("orderQty", r.OrderQty)
      .number("cumQty", r.CumQty)
      .number("leavesQty", r.LeavesQty)
      .number("avgPx", r.AvgPx)
      .text("account", r.Account)
      .text("text", r.Text)
      .text("sessionID", r.SessionID)
      .time("timestamp", r.Timestamp)
      .integer("timestampMs", r.TimestampMs);
  writeInstructions(w, r.Instructions);
}

void write(Writer& w, const SecurityList& r) {
  w.text("securityReqID", r.SecurityReqID)
      .text("securityResponseID", r.SecurityResponseID)
      .text("result", r.Result)
      .raw("securities",
           [&](Writer& list) {
             list.open('[');
             for (const Security& sec : r.Securities) {
               list.element();
               list.open('{');
               list.text("symbol", sec.Symbol)
                   .text("securityType", sec.SecurityType)
                   .text("currency", sec.Currency);
               list.close('}');
             }
             list.close(']');
           })
      .text("text", r.Text)
      .text("sessionID", r.SessionID)
      .time("timestamp", r.Timestamp);
  writeUnread(w, r.Unread);
}

// A raw record: its fields in wire order, each as {"tag", "value"}.
void write(Writer& w, const RawMessage& r) {
  w.text("msgType", r.MsgType)
      .raw("fields", [&](Writer& list) { writeFields(list, r.Fields); })
      .text("sessionID", r.SessionID)
      .time("timestamp", r.Timestamp);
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
  // An empty token would make the subject invalid. A lone "=" cannot be mistaken for an escape,
  // which has two digits after it.
  if (text.empty()) return "=";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, byte 0xE9 would be negative and print with a minus sign; as unsigned
    // it gives "=E9".
    const auto c = static_cast<unsigned char>(ch);
    if (keptInToken(c)) {
      out.push_back(ch);
    } else {
      fmt::format_to(std::back_inserter(out), "={:02X}", c);
    }
  }
  return out;
}

std::string recordText(const HandedRecord& record) {
  Writer w;
  w.open('{');
  std::visit([&](const auto& r) { write(w, r); }, record.Item);
  w.integer("msgSeqNum", record.MsgSeqNum);
  w.close('}');
  return std::move(w).take();
}

nlohmann::json recordJSON(const HandedRecord& record) {
  return nlohmann::json::parse(recordText(record));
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

// Escaping keeps the number of tokens fixed, since a session ID may hold a dot: a quote for
// "EUR/USD" on session "A.B" goes to fix.md.A=2EB.EUR=2FUSD, and an execution report there to
// fix.evt.A=2EB.exec.
std::string recordSubject(const std::string& sessionID, const Record& record) {
  if (const auto* quote = std::get_if<MarketData>(&record)) {
    return fmt::format("fix.md.{}.{}", escapeToken(sessionID), escapeToken(quote->Symbol));
  }
  return fmt::format("fix.evt.{}.{}", escapeToken(sessionID), std::visit(Kind{}, record));
}

// The session ID stays unescaped because this is a header value and not a subject. The parts must
// not change between two sends of the same message, or the stream would store it twice.
std::string messageID(const std::string& sessionID, const HandedRecord& record) {
  return fmt::format("{}:{}:{}:{}", sessionID, record.SendingTime, record.MsgSeqNum, record.Place);
}

std::string dumpJSON(const nlohmann::json& j) {
  // An indent of -1 gives one compact line, and false leaves non-ASCII text as UTF-8. With the
  // library's default handler, dump would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string statusSubject(const std::string& sessionID) {
  return "fix.status." + escapeToken(sessionID);
}

}  // namespace fix::bridge
