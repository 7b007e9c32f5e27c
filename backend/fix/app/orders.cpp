// The trading requests: new orders (D), cancels (F), replaces (G), order
// status (H), positions (AN), trade capture reports (AD) and security lists
// (x). Each checks what it is given before it takes a number, then is
// numbered, stored, written and logged like a MarketDataRequest, and
// returns the ID that ties the answers to it. Cancels, replaces and status
// requests take the order's terms from the state the gateway keeps of it.
#include <chrono>

#include "fix/app/requests.h"
#include "fix/base/log.h"
#include "fix/codec/field_list.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// Side (54), TimeInForce (59) and OrdType (40) codes, and the words the log
// lines show.
constexpr std::string_view kBuy = "1";
constexpr std::string_view kSell = "2";
constexpr std::string_view kMarket = "1";
constexpr std::string_view kLimit = "2";

Result<std::string_view> sideCode(Side side) {
  switch (side) {
    case Side::kBuy:
      return kBuy;
    case Side::kSell:
      return kSell;
  }
  return fail("invalid side: {}", static_cast<int>(side));
}

Result<std::string_view> timeInForceCode(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::kDay:
      return "0";
    case TimeInForce::kGoodTillCancel:
      return "1";
    case TimeInForce::kImmediateOrCancel:
      return "3";
    case TimeInForce::kFillOrKill:
      return "4";
  }
  return fail("invalid time in force: {}", static_cast<int>(tif));
}

std::string_view sideWord(std::string_view code) {
  return code == kBuy ? "BUY" : code == kSell ? "SELL" : code;
}

std::string_view timeInForceWord(std::string_view code) {
  if (code == "0") return "DAY";
  if (code == "1") return "GTC";
  if (code == "3") return "IOC";
  if (code == "4") return "FOK";
  return code;
}

std::string_view ordTypeWord(std::string_view code) {
  return code == kMarket ? "MARKET" : code == kLimit ? "LIMIT" : code;
}

// The order's terms as they go on the wire: everything a D or G carries
// after its IDs.
struct Terms {
  std::string account;
  std::string symbol;
  std::string_view side;
  double quantity = 0;
  std::string_view ordType;
  double price = 0;  // limit orders only
  std::string_view timeInForce;
};

// One field, "tag=value" and its SOH.
void addField(std::string& out, std::string_view tag, std::string_view value) {
  out.append(tag).push_back('=');
  out.append(value).push_back(kSOH);
}

// The terms' decimals as text, written once for the message and its log
// line.
struct TermTexts {
  explicit TermTexts(const Terms& t)
      : limit(t.ordType == kLimit), quantity(t.quantity), price(limit ? t.price : 0) {}
  // ", Price=1.0851" for a limit order, nothing for a market order, in two
  // parts.
  std::string_view priceLabel() const { return limit ? ", Price=" : ""; }
  std::string_view priceNote() const { return limit ? price.view() : ""; }

  bool limit;
  DecimalText quantity;
  DecimalText price;
};

// 1 (when there is an account), 55, 54, 60 (TransactTime), 38.
void addOrderFields(std::string& out, const Terms& t, const TermTexts& texts,
                    std::string_view transactTime) {
  if (!t.account.empty()) addField(out, tag::Account, t.account);
  addField(out, tag::Symbol, t.symbol);
  addField(out, tag::Side, t.side);
  addField(out, tag::TransactTime, transactTime);
  addField(out, tag::OrderQty, texts.quantity.view());
}

// 40, 44 (limit orders), 59.
void addPricingFields(std::string& out, const Terms& t, const TermTexts& texts) {
  addField(out, tag::OrdType, t.ordType);
  if (texts.limit) addField(out, tag::Price, texts.price.view());
  addField(out, tag::TimeInForce, t.timeInForce);
}

// The order's terms from the state kept of it.
Terms termsOf(const TrackedOrder& order) {
  const OrderStatus& st = order.status;
  return Terms{
      .account = st.Account,
      .symbol = st.Symbol,
      .side = st.Side,
      .quantity = st.OrderQty,
      .ordType = st.OrdType.empty() ? kMarket : std::string_view(st.OrdType),
      .price = st.Price,
      .timeInForce = order.timeInForce.empty() ? "0" : std::string_view(order.timeInForce)};
}

// The terms of a new order as they go on the wire, checked as SendOrder
// checks them.
Result<Terms> newOrderTerms(const LPSession& s, const NewOrder& order) {
  auto side = sideCode(order.side);
  if (!side) return fail(side.error());
  auto tif = timeInForceCode(order.TIF);
  if (!tif) return fail(tif.error());
  Terms terms{.account = order.Account.empty() ? s.tradingAccount() : order.Account,
              .symbol = order.Symbol,
              .side = *side,
              .quantity = order.Quantity,
              .ordType = order.Price ? kLimit : kMarket,
              .price = order.Price.value_or(0),
              .timeInForce = *tif};
  for (const auto& ok :
       {checkSymbol(terms.symbol), checkFieldText("account", terms.account),
        checkFieldText("ClOrdID", order.ClOrdID), checkPositive("quantity", terms.quantity),
        order.Price ? checkPositive("price", *order.Price) : Result<void>(),
        checkFields(order.Fields, FieldsOn::kOther)}) {
    if (!ok) return fail(ok.error());
  }
  return terms;
}

// The state of an order sent with these terms, before any answer.
OrderStatus pendingStatus(const LPSession& s, const std::string& clOrdID, const Terms& terms,
                          Time now) {
  return OrderStatus{.ClOrdID = clOrdID,
                     .Symbol = terms.symbol,
                     .Side = std::string(terms.side),
                     .OrdStatus = "PENDING_NEW",
                     .OrdType = std::string(terms.ordType),
                     .Price = terms.price,
                     .OrderQty = terms.quantity,
                     .LeavesQty = terms.quantity,
                     .Account = terms.account,
                     .SessionID = s.id(),
                     .Timestamp = now,
                     .TimestampMs = unixMillis(now)};
}

}  // namespace

Result<std::string> GatewayImpl::SendOrder(const std::string& sessionID, const NewOrder& order) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  auto checked = newOrderTerms(s, order);
  if (!checked) return fail(checked.error());
  const Terms& terms = *checked;
  const std::string clOrdID = order.ClOrdID.empty() ? newRequestID(s, "") : order.ClOrdID;
  // The book's slot for the ID comes into the cache while the message is
  // built.
  orders_.prefetch(clOrdID);

  const Time now = std::chrono::system_clock::now();
  const TermTexts texts(terms);
  // Room for the fixed fields and their numbers: built without regrowing.
  std::string fields;
  fields.reserve(128 + clOrdID.size() + terms.account.size() + terms.symbol.size());
  addField(fields, tag::ClOrdID, clOrdID);
  addOrderFields(fields, terms, texts, sendingTimeText(now).view());
  addPricingFields(fields, terms, texts);

  // Known from now on, so that its acknowledgement finds it and a cancel
  // may follow before one arrives.
  if (auto ok = orders_.add(s.id(), TrackedOrder{.status = pendingStatus(s, clOrdID, terms, now),
                                                 .timeInForce = std::string(terms.timeInForce)});
      !ok) {
    return fail(ok.error());
  }
  auto seqNum = sendRequest(s, *target->conn, msgtype::NewOrderSingle, std::move(fields), "order",
                            {.session = s.settings().Fields.Order, .call = order.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf(FMT_COMPILE("[FIX] Sent NewOrderSingle to {}: ClOrdID={}, Side={}, Qty={}, Symbol={}, "
                   "OrdType={}{}{}, TIF={}, Account={}, SeqNum={}"),
       s.name(), Escaped{clOrdID}, sideWord(terms.side), texts.quantity.view(),
       Escaped{terms.symbol}, ordTypeWord(terms.ordType), texts.priceLabel(), texts.priceNote(),
       timeInForceWord(terms.timeInForce), Escaped{terms.account}, *seqNum);
  return clOrdID;
}

Result<void> GatewayImpl::RestoreOrder(const std::string& sessionID, const NewOrder& order,
                                       const std::vector<std::string>& earlierClOrdIDs) {
  const std::shared_ptr<LPSession> sp = session(sessionID);
  if (!sp) return fail("session not found: {}", sessionID);
  if (order.ClOrdID.empty()) return fail("a restored order needs its ClOrdID");
  auto checked = newOrderTerms(*sp, order);
  if (!checked) return fail(checked.error());
  for (const std::string& id : earlierClOrdIDs) {
    if (id.empty()) return fail("a restored order's earlier ClOrdID is empty");
    if (auto ok = checkFieldText("ClOrdID", id); !ok) return fail(ok.error());
  }
  return orders_.add(sp->id(),
                     TrackedOrder{.status = pendingStatus(*sp, order.ClOrdID, *checked,
                                                          std::chrono::system_clock::now()),
                                  .timeInForce = std::string(checked->timeInForce)},
                     earlierClOrdIDs);
}

Result<std::string> GatewayImpl::CancelOrder(const std::string& sessionID,
                                             const std::string& origClOrdID,
                                             const std::string& clOrdID,
                                             const RequestOptions& options) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  for (const auto& ok :
       {checkFieldText("OrigClOrdID", origClOrdID), checkFieldText("ClOrdID", clOrdID),
        checkFields(options.Fields, FieldsOn::kOther)}) {
    if (!ok) return fail(ok.error());
  }
  auto order = orders_.find(sessionID, origClOrdID);
  if (!order) return fail("unknown order: {}", origClOrdID);
  const Terms terms = termsOf(*order);
  const std::string cancelID = clOrdID.empty() ? newRequestID(s, "") : clOrdID;

  // OrigClOrdID names the order by its latest ClOrdID, whichever one the
  // caller knew it by.
  std::string fields;
  addField(fields, tag::OrigClOrdID, order->status.ClOrdID);
  addField(fields, tag::ClOrdID, cancelID);
  const TermTexts texts(terms);
  addOrderFields(fields, terms, texts, sendingTimeNow());
  auto seqNum = sendRequest(s, *target->conn, msgtype::OrderCancelRequest, std::move(fields),
                            "order cancel request",
                            {.session = s.settings().Fields.Cancel, .call = options.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf(FMT_COMPILE("[FIX] Sent OrderCancelRequest to {}: ClOrdID={}, OrigClOrdID={}, Side={}, "
                   "Qty={}, Symbol={}, SeqNum={}"),
       s.name(), Escaped{cancelID}, Escaped{order->status.ClOrdID}, sideWord(terms.side),
       texts.quantity.view(), Escaped{terms.symbol}, *seqNum);
  return cancelID;
}

Result<std::string> GatewayImpl::ReplaceOrder(const std::string& sessionID,
                                              const std::string& origClOrdID,
                                              const OrderChange& change) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  std::optional<std::string_view> tif;
  if (change.TIF) {
    auto code = timeInForceCode(*change.TIF);
    if (!code) return fail(code.error());
    tif = *code;
  }
  for (const auto& ok :
       {checkFieldText("OrigClOrdID", origClOrdID), checkFieldText("ClOrdID", change.ClOrdID),
        checkPositive("quantity", change.Quantity),
        change.Price ? checkPositive("price", *change.Price) : Result<void>(),
        checkFields(change.Fields, FieldsOn::kOther)}) {
    if (!ok) return fail(ok.error());
  }
  auto order = orders_.find(sessionID, origClOrdID);
  if (!order) return fail("unknown order: {}", origClOrdID);
  Terms terms = termsOf(*order);
  terms.quantity = change.Quantity;
  if (change.Price) {
    terms.ordType = kLimit;
    terms.price = *change.Price;
  }
  if (tif) terms.timeInForce = *tif;
  const std::string newID = change.ClOrdID.empty() ? newRequestID(s, "") : change.ClOrdID;

  std::string fields;
  addField(fields, tag::OrigClOrdID, order->status.ClOrdID);
  addField(fields, tag::ClOrdID, newID);
  const TermTexts texts(terms);
  addOrderFields(fields, terms, texts, sendingTimeNow());
  addPricingFields(fields, terms, texts);
  auto seqNum = sendRequest(s, *target->conn, msgtype::OrderCancelReplaceRequest, std::move(fields),
                            "order cancel/replace request",
                            {.session = s.settings().Fields.Replace, .call = change.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf(FMT_COMPILE("[FIX] Sent OrderCancelReplaceRequest to {}: ClOrdID={}, OrigClOrdID={}, "
                   "Side={}, Qty={}, Symbol={}, OrdType={}{}{}, TIF={}, SeqNum={}"),
       s.name(), Escaped{newID}, Escaped{order->status.ClOrdID}, sideWord(terms.side),
       texts.quantity.view(), Escaped{terms.symbol}, ordTypeWord(terms.ordType), texts.priceLabel(),
       texts.priceNote(), timeInForceWord(terms.timeInForce), *seqNum);
  return newID;
}

Result<std::string> GatewayImpl::RequestOrderStatus(const std::string& sessionID,
                                                    const std::string& clOrdID,
                                                    const RequestOptions& options) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  if (auto ok = checkFieldText("ClOrdID", clOrdID); !ok) return fail(ok.error());
  if (auto ok = checkFields(options.Fields, FieldsOn::kOther); !ok) return fail(ok.error());
  auto order = orders_.find(sessionID, clOrdID);
  if (!order) return fail("unknown order: {}", clOrdID);
  const OrderStatus& st = order->status;

  std::string fields;
  addField(fields, tag::ClOrdID, st.ClOrdID);
  // The counterparty's OrderID, once it has given one.
  if (!st.OrderID.empty() && st.OrderID != "NONE") addField(fields, tag::OrderID, st.OrderID);
  addField(fields, tag::Symbol, st.Symbol);
  addField(fields, tag::Side, st.Side);
  auto seqNum = sendRequest(s, *target->conn, msgtype::OrderStatusRequest, std::move(fields),
                            "order status request",
                            {.session = s.settings().Fields.OrderStatus, .call = options.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent OrderStatusRequest to {}: ClOrdID={}, OrderID={}, Symbol={}, Side={}, SeqNum={}",
       s.name(), Escaped{st.ClOrdID}, Escaped{st.OrderID}, Escaped{st.Symbol}, sideWord(st.Side),
       *seqNum);
  return st.ClOrdID;
}

Result<std::string> GatewayImpl::RequestPositions(const std::string& sessionID,
                                                  const std::string& account,
                                                  const RequestOptions& options) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  const std::string& acct = account.empty() ? s.tradingAccount() : account;
  if (acct.empty()) return fail("invalid account: empty");
  if (auto ok = checkFieldText("account", acct); !ok) return fail(ok.error());
  if (auto ok = checkFields(options.Fields, FieldsOn::kOther); !ok) return fail(ok.error());
  const std::string posReqID = newRequestID(s, "POS-");

  // All positions of the account (PosReqType 0), carried on the customer
  // side (AccountType 1), as of today's clearing date.
  const std::string now = sendingTimeNow();
  std::string fields;
  addField(fields, tag::PosReqID, posReqID);
  addField(fields, tag::PosReqType, "0");
  addField(fields, tag::Account, acct);
  addField(fields, tag::AccountType, "1");
  addField(fields, tag::ClearingBusinessDate, std::string_view(now).substr(0, 8));
  addField(fields, tag::TransactTime, now);
  auto seqNum = sendRequest(s, *target->conn, msgtype::RequestForPositions, std::move(fields),
                            "position request",
                            {.session = s.settings().Fields.Positions, .call = options.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent RequestForPositions to {}: PosReqID={}, Account={}, SeqNum={}", s.name(),
       posReqID, Escaped{acct}, *seqNum);
  return posReqID;
}

Result<std::string> GatewayImpl::RequestTradeCaptureReports(const std::string& sessionID,
                                                            const RequestOptions& options) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  if (auto ok = checkFields(options.Fields, FieldsOn::kOther); !ok) return fail(ok.error());
  const std::string tradeRequestID = newRequestID(s, "TRD-");
  // All trades (TradeRequestType 0), as a snapshot (SubscriptionRequestType 0).
  std::string fields;
  addField(fields, tag::TradeRequestID, tradeRequestID);
  addField(fields, tag::TradeRequestType, "0");
  addField(fields, tag::SubscriptionRequestType, "0");
  auto seqNum = sendRequest(s, *target->conn, msgtype::TradeCaptureReportRequest, std::move(fields),
                            "trade capture report request",
                            {.session = s.settings().Fields.TradeCapture, .call = options.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent TradeCaptureReportRequest to {}: TradeRequestID={}, SeqNum={}", s.name(),
       tradeRequestID, *seqNum);
  return tradeRequestID;
}

Result<std::string> GatewayImpl::RequestSecurityList(const std::string& sessionID,
                                                     const RequestOptions& options) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  if (auto ok = checkFields(options.Fields, FieldsOn::kOther); !ok) return fail(ok.error());
  const std::string securityReqID = newRequestID(s, "SEC-");
  // All securities (SecurityListRequestType 4).
  std::string fields;
  addField(fields, tag::SecurityReqID, securityReqID);
  addField(fields, tag::SecurityListRequestType, "4");
  auto seqNum = sendRequest(s, *target->conn, msgtype::SecurityListRequest, std::move(fields),
                            "security list request",
                            {.session = s.settings().Fields.SecurityList, .call = options.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent SecurityListRequest to {}: SecurityReqID={}, SeqNum={}", s.name(), securityReqID,
       *seqNum);
  return securityReqID;
}

}  // namespace fix
