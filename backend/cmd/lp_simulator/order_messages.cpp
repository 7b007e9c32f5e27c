/*
 * Translates between QuickFIX messages and the matching engine's records. The read functions copy
 * a request's fields as text without judging them, the buildMessage overloads turn the engine's
 * answers into messages, and describe renders records of both directions as log lines. In a record
 * an absent field and an empty one are the same: reading gives an empty text, and put leaves an
 * empty text out of the message. Fields written with setField directly go out whatever their text,
 * so the engine has to fill those.
 */
#include "order_messages.h"

#include <quickfix/fix44/ExecutionReport.h>
#include <quickfix/fix44/OrderCancelReject.h>
#include <quickfix/fix44/PositionReport.h>
#include <quickfix/fix44/RequestForPositionsAck.h>
#include <quickfix/fix44/SecurityList.h>
#include <quickfix/fix44/TradeCaptureReport.h>
#include <quickfix/fix44/TradeCaptureReportRequestAck.h>

#include <initializer_list>
#include <utility>

namespace lpsim {
namespace {

namespace F = FIX::FIELD;

std::string get(const FIX::FieldMap& m, int tag) { return fieldOr(m, tag, ""); }

// Sets a field unless its text is empty: an empty text is a field left out.
void put(FIX::FieldMap& m, int tag, const std::string& value) {
  // A FIX field must have a value, so "tag=" with nothing after it would make the message invalid.
  if (!value.empty()) m.setField(tag, value);
}

using Named = std::pair<const char*, std::string>;

// "A=1, B=2"; the fields in `optional` only when they have a value.
std::string join(std::initializer_list<Named> fields, std::initializer_list<Named> optional = {}) {
  std::string s;
  for (const Named& f : fields)
    s += (s.empty() ? "" : ", ") + std::string(f.first) + "=" + f.second;
  // The separator is written without a test, so callers must pass at least one entry in `fields`.
  for (const Named& f : optional)
    if (!f.second.empty()) s += ", " + std::string(f.first) + "=" + f.second;
  return s;
}

// The order's fields the engine echoes without acting on them.
constexpr int kEchoedTags[] = {F::HandlInst,     F::ExecInst, F::MinQty,     F::MaxFloor,
                               F::ExDestination, F::Currency, F::SecurityID, F::SecurityIDSource};

}  // namespace

std::string fieldOr(const FIX::FieldMap& map, int tag, const std::string& fallback) {
  // QuickFIX's getField throws FieldNotFound for a field that is not set, hence the test first.
  return map.isSetField(tag) ? map.getField(tag) : fallback;
}

// Numbers, prices and times stay text here, so a malformed quantity passes through unchanged for
// the engine to deal with.
OrderRequest readNewOrder(const FIX::Message& m) {
  OrderRequest r;
  r.clOrdID = get(m, F::ClOrdID);
  r.account = get(m, F::Account);
  r.symbol = get(m, F::Symbol);
  r.side = get(m, F::Side);
  r.orderQty = get(m, F::OrderQty);
  r.ordType = get(m, F::OrdType);
  r.price = get(m, F::Price);
  r.timeInForce = get(m, F::TimeInForce);
  r.stopPx = get(m, F::StopPx);
  r.expireTime = get(m, F::ExpireTime);
  r.expireDate = get(m, F::ExpireDate);
  for (int tag : kEchoedTags) {
    // Only tags present in the order are stored, as pairs of tag and text, so the reports do not
    // grow fields the client left out.
    if (m.isSetField(tag)) r.echoed.emplace_back(tag, m.getField(tag));
  }
  return r;
}

OrderRequest readReplace(const FIX::Message& m) {
  // A replace is read as a full new order plus the ID of the order it replaces, so a field added
  // to readNewOrder is picked up here too.
  OrderRequest r = readNewOrder(m);
  r.origClOrdID = get(m, F::OrigClOrdID);
  return r;
}

CancelRequest readCancel(const FIX::Message& m) {
  // The values are matched to the record's members by position. They are all text, so a swapped
  // pair would still compile; keep this order in step with the struct, here and in the readers
  // below.
  return CancelRequest{get(m, F::ClOrdID), get(m, F::OrigClOrdID), get(m, F::Symbol),
                       get(m, F::Side)};
}

StatusRequest readStatus(const FIX::Message& m) {
  return StatusRequest{get(m, F::ClOrdID), get(m, F::OrderID), get(m, F::Symbol), get(m, F::Side)};
}

PositionRequest readPositionRequest(const FIX::Message& m) {
  return PositionRequest{get(m, F::PosReqID), get(m, F::PosReqType), get(m, F::Account),
                         get(m, F::AccountType), get(m, F::ClearingBusinessDate)};
}

TradeRequest readTradeRequest(const FIX::Message& m) {
  return TradeRequest{get(m, F::TradeRequestID), get(m, F::TradeRequestType),
                      get(m, F::SubscriptionRequestType)};
}

SecurityRequest readSecurityRequest(const FIX::Message& m) {
  return SecurityRequest{get(m, F::SecurityReqID), get(m, F::SecurityListRequestType),
                         get(m, F::Symbol)};
}

// One builder serves the engine's execution reports of all kinds: with put throughout, a field
// that does not apply, such as LastQty when nothing was filled, is left out if the engine leaves
// it empty.
FIX::Message buildMessage(const ExecReport& r) {
  FIX44::ExecutionReport m;
  put(m, F::OrderID, r.orderID);
  put(m, F::ClOrdID, r.clOrdID);
  put(m, F::OrigClOrdID, r.origClOrdID);
  put(m, F::ExecID, r.execID);
  put(m, F::ExecType, r.execType);
  put(m, F::OrdStatus, r.ordStatus);
  put(m, F::OrdRejReason, r.ordRejReason);
  put(m, F::Account, r.account);
  put(m, F::Symbol, r.symbol);
  put(m, F::Side, r.side);
  put(m, F::OrderQty, r.orderQty);
  put(m, F::OrdType, r.ordType);
  put(m, F::Price, r.price);
  put(m, F::StopPx, r.stopPx);
  put(m, F::TimeInForce, r.timeInForce);
  put(m, F::ExpireTime, r.expireTime);
  put(m, F::ExpireDate, r.expireDate);
  // setField replaces an earlier value, so an echoed tag that was also written above would
  // override it.
  for (const auto& [tag, value] : r.echoed) put(m, tag, value);
  put(m, F::LastQty, r.lastQty);
  put(m, F::LastPx, r.lastPx);
  put(m, F::LeavesQty, r.leavesQty);
  put(m, F::CumQty, r.cumQty);
  put(m, F::AvgPx, r.avgPx);
  put(m, F::TransactTime, r.transactTime);
  put(m, F::Text, r.text);
  // Returning the base class keeps only the FIX::Message part, which is enough: the fields live
  // there, including the MsgType that the FIX44 constructor put in the header.
  return m;
}

FIX::Message buildMessage(const CancelReject& r) {
  FIX44::OrderCancelReject m;
  // Set directly, as FIX 4.4 requires OrderID, OrdStatus and CxlRejResponseTo in this message; the
  // engine must supply a text for them even when it knows no such order.
  m.setField(F::OrderID, r.orderID);
  put(m, F::ClOrdID, r.clOrdID);
  put(m, F::OrigClOrdID, r.origClOrdID);
  m.setField(F::OrdStatus, r.ordStatus);
  m.setField(F::CxlRejResponseTo, r.responseTo);
  put(m, F::CxlRejReason, r.reason);
  put(m, F::Text, r.text);
  return m;
}

FIX::Message buildMessage(const PositionAck& r) {
  FIX44::RequestForPositionsAck m;
  m.setField(F::PosMaintRptID, r.posMaintRptID);
  put(m, F::PosReqID, r.posReqID);
  put(m, F::TotalNumPosReports, r.totalNumPosReports);
  m.setField(F::PosReqResult, r.posReqResult);
  m.setField(F::PosReqStatus, r.posReqStatus);
  m.setField(F::Account, r.account);
  put(m, F::AccountType, r.accountType);
  put(m, F::Text, r.text);
  return m;
}

// Carries the position of one account in one symbol, with the long and short quantities in a
// single NoPositions entry.
FIX::Message buildMessage(const PositionReport& r) {
  FIX44::PositionReport m;
  m.setField(F::PosMaintRptID, r.posMaintRptID);
  put(m, F::PosReqID, r.posReqID);
  put(m, F::TotalNumPosReports, r.totalNumPosReports);
  m.setField(F::PosReqResult, r.posReqResult);
  m.setField(F::ClearingBusinessDate, r.clearingBusinessDate);
  m.setField(F::Account, r.account);
  put(m, F::AccountType, r.accountType);
  m.setField(F::Symbol, r.symbol);
  m.setField(F::SettlPrice, r.settlPrice);
  m.setField(F::SettlPriceType, "1");  // final
  m.setField(F::PriorSettlPrice, r.priorSettlPrice);
  FIX44::PositionReport::NoPositions qty;
  qty.setField(F::PosType, "TQ");  // transaction quantity
  qty.setField(F::LongQty, r.longQty);
  qty.setField(F::ShortQty, r.shortQty);
  // addGroup stores a copy and updates the NoPositions count, so the entry must be complete before
  // this call.
  m.addGroup(qty);
  return m;
}

// The result and status go out even for a refused request, while the report total and the
// explaining text appear only when the record has them.
FIX::Message buildMessage(const TradeAck& r) {
  FIX44::TradeCaptureReportRequestAck m;
  m.setField(F::TradeRequestID, r.tradeRequestID);
  m.setField(F::TradeRequestType, r.tradeRequestType);
  put(m, F::SubscriptionRequestType, r.subscriptionRequestType);
  put(m, F::TotNumTradeReports, r.totNumTradeReports);
  m.setField(F::TradeRequestResult, r.result);
  m.setField(F::TradeRequestStatus, r.status);
  put(m, F::Text, r.text);
  return m;
}

FIX::Message buildMessage(const TradeReport& r) {
  FIX44::TradeCaptureReport m;
  m.setField(F::TradeReportID, r.tradeReportID);
  put(m, F::TradeRequestID, r.tradeRequestID);
  put(m, F::TotNumTradeReports, r.totNumTradeReports);
  m.setField(F::PreviouslyReported, "N");
  m.setField(F::Symbol, r.symbol);
  m.setField(F::LastQty, r.lastQty);
  m.setField(F::LastPx, r.lastPx);
  m.setField(F::TradeDate, r.tradeDate);
  m.setField(F::TransactTime, r.transactTime);
  m.setField(F::ExecID, r.execID);
  // Reports one side only, the one in the record. The order's IDs and account belong to this group
  // in FIX 4.4, not to the message body.
  FIX44::TradeCaptureReport::NoSides side;
  side.setField(F::Side, r.side);
  side.setField(F::OrderID, r.orderID);
  side.setField(F::ClOrdID, r.clOrdID);
  put(side, F::Account, r.account);
  m.addGroup(side);
  return m;
}

FIX::Message buildMessage(const SecurityList& r) {
  FIX44::SecurityList m;
  m.setField(F::SecurityReqID, r.securityReqID);
  m.setField(F::SecurityResponseID, r.securityResponseID);
  m.setField(F::SecurityRequestResult, r.result);
  put(m, F::Text, r.text);
  // "0" is FIX's code for a valid request. With another result the message ends here, carrying the
  // IDs, the result and the text but no securities.
  if (r.result != "0") return m;
  // The total equals the number of entries added below, and LastFragment says that the whole list
  // is in this one message.
  m.setField(F::TotNoRelatedSym, std::to_string(r.securities.size()));
  m.setField(F::LastFragment, "Y");
  for (const SecurityEntry& s : r.securities) {
    // A fresh entry for each security matters: put skips an empty currency, so a reused entry
    // would keep the one before it.
    FIX44::SecurityList::NoRelatedSym entry;
    entry.setField(F::Symbol, s.symbol);
    entry.setField(F::Product, "4");  // currency
    entry.setField(F::SecurityType, "FXSPOT");
    put(entry, F::Currency, s.currency);
    m.addGroup(entry);
  }
  return m;
}

// Only ClOrdID shows when empty; the rest appear if the client sent them. The expiry and the
// echoed fields are not logged.
std::string describe(const OrderRequest& r) {
  return join({{"ClOrdID", r.clOrdID}}, {{"OrigClOrdID", r.origClOrdID},
                                         {"Account", r.account},
                                         {"Symbol", r.symbol},
                                         {"Side", r.side},
                                         {"OrderQty", r.orderQty},
                                         {"OrdType", r.ordType},
                                         {"Price", r.price},
                                         {"StopPx", r.stopPx},
                                         {"TimeInForce", r.timeInForce}});
}

// All four are shown even when empty, so a line with "OrigClOrdID=" reveals a cancel that came
// without it.
std::string describe(const CancelRequest& r) {
  return join({{"ClOrdID", r.clOrdID},
               {"OrigClOrdID", r.origClOrdID},
               {"Symbol", r.symbol},
               {"Side", r.side}});
}

std::string describe(const StatusRequest& r) {
  return join({{"ClOrdID", r.clOrdID}}, {{"OrderID", r.orderID}});
}

std::string describe(const PositionRequest& r) {
  return join({{"PosReqID", r.posReqID},
               {"PosReqType", r.posReqType},
               {"Account", r.account},
               {"ClearingBusinessDate", r.clearingBusinessDate}});
}

std::string describe(const TradeRequest& r) {
  return join({{"TradeRequestID", r.tradeRequestID}, {"TradeRequestType", r.tradeRequestType}},
              {{"SubscriptionRequestType", r.subscriptionRequestType}});
}

std::string describe(const SecurityRequest& r) {
  return join({{"SecurityReqID", r.securityReqID}, {"SecurityListRequestType", r.requestType}},
              {{"Symbol", r.symbol}});
}

// The first group describes the order's state and shows in every line; the second holds what only
// some reports have, so a fill adds LastQty and LastPx, and a rejection its reason and text.
std::string describe(const ExecReport& r) {
  return join({{"ClOrdID", r.clOrdID},
               {"OrderID", r.orderID},
               {"ExecType", r.execType},
               {"OrdStatus", r.ordStatus},
               {"Symbol", r.symbol},
               {"Side", r.side},
               {"OrderQty", r.orderQty},
               {"CumQty", r.cumQty}},
              {{"LastQty", r.lastQty},
               {"LastPx", r.lastPx},
               {"OrigClOrdID", r.origClOrdID},
               {"OrdRejReason", r.ordRejReason},
               {"Text", r.text}});
}

std::string describe(const CancelReject& r) {
  return join({{"ClOrdID", r.clOrdID},
               {"OrigClOrdID", r.origClOrdID},
               {"OrdStatus", r.ordStatus},
               {"CxlRejResponseTo", r.responseTo},
               {"CxlRejReason", r.reason},
               {"Text", r.text}});
}

std::string describe(const PositionAck& r) {
  return join({{"PosReqID", r.posReqID},
               {"PosReqResult", r.posReqResult},
               {"PosReqStatus", r.posReqStatus},
               {"TotalNumPosReports", r.totalNumPosReports}},
              {{"Text", r.text}});
}

std::string describe(const PositionReport& r) {
  return join({{"PosReqID", r.posReqID},
               {"Account", r.account},
               {"Symbol", r.symbol},
               {"LongQty", r.longQty},
               {"ShortQty", r.shortQty},
               {"SettlPrice", r.settlPrice}});
}

std::string describe(const TradeAck& r) {
  return join({{"TradeRequestID", r.tradeRequestID},
               {"TradeRequestResult", r.result},
               {"TradeRequestStatus", r.status},
               {"TotNumTradeReports", r.totNumTradeReports}},
              {{"Text", r.text}});
}

std::string describe(const TradeReport& r) {
  return join({{"TradeReportID", r.tradeReportID},
               {"ExecID", r.execID},
               {"Symbol", r.symbol},
               {"Side", r.side},
               {"LastQty", r.lastQty},
               {"LastPx", r.lastPx}});
}

// Logs the number of securities, not their names, which keeps the line short however long the list
// is.
std::string describe(const SecurityList& r) {
  return join({{"SecurityReqID", r.securityReqID},
               {"SecurityRequestResult", r.result},
               {"Symbols", std::to_string(r.securities.size())}},
              {{"Text", r.text}});
}

}  // namespace lpsim
