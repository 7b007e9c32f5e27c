// The trading requests: new orders (D), cancels (F), replaces (G), order
// status (H), positions (AN), trade capture reports (AD) and security lists
// (x). Each checks what it is given before it takes a number, then is
// numbered, stored, written and logged like a MarketDataRequest, and
// returns the ID that ties the answers to it. Cancels, replaces and status
// requests take the order's terms from the state the gateway keeps of it.
#include <algorithm>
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
// Has the same text as kBuy. A code means something only together with its tag, so a side passed
// to an order type helper would match without any error.
constexpr std::string_view kMarket = "1";
constexpr std::string_view kLimit = "2";
constexpr std::string_view kStop = "3";
constexpr std::string_view kStopLimit = "4";
// The one time in force that goes with an expiry; checkTerms and ReplaceOrder compare against it.
constexpr std::string_view kGoodTillDate = "6";

// The views returned point at constants and stay valid. A value outside the enum, such as a cast
// 7, falls through the switch and fails with "invalid side: 7".
Result<std::string_view> sideCode(Side side) {
  switch (side) {
    case Side::kBuy:
      return kBuy;
    case Side::kSell:
      return kSell;
  }
  return fail("invalid side: {}", static_cast<int>(side));
}

// Like sideCode, fails on a value outside the enum instead of sending a default. timeInForceWord
// is the way back from code to word and must be kept in step with it.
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
    case TimeInForce::kGoodTillDate:
      return kGoodTillDate;
  }
  return fail("invalid time in force: {}", static_cast<int>(tif));
}

// Used when the caller names the type; when it is left out, ordTypeOf derives the same codes from
// the prices.
Result<std::string_view> ordTypeCode(OrdType type) {
  switch (type) {
    case OrdType::kMarket:
      return kMarket;
    case OrdType::kLimit:
      return kLimit;
    case OrdType::kStop:
      return kStop;
    case OrdType::kStopLimit:
      return kStopLimit;
  }
  return fail("invalid order type: {}", static_cast<int>(type));
}

// The type a limit price and a stop price make.
std::string_view ordTypeOf(bool price, bool stopPx) {
  // Both prices give "4", a price alone "2", a stop price alone "3", and neither "1".
  return price ? (stopPx ? kStopLimit : kLimit) : (stopPx ? kStop : kMarket);
}
// Stop-limit passes this test and takesStopPx alike. For the four codes here, feeding both answers
// to ordTypeOf gives the same code back, which ReplaceOrder relies on.
bool takesPrice(std::string_view ordType) { return ordType == kLimit || ordType == kStopLimit; }
bool takesStopPx(std::string_view ordType) { return ordType == kStop || ordType == kStopLimit; }

// Reports can put other side codes into the kept state, so an unknown one is shown as it came: "5"
// logs as "5". The result may then be a view of the argument, which has to outlive it.
std::string_view sideWord(std::string_view code) {
  return code == kBuy ? "BUY" : code == kSell ? "SELL" : code;
}

// An unknown code comes back unchanged, as a view of the argument.
std::string_view timeInForceWord(std::string_view code) {
  if (code == "0") return "DAY";
  if (code == "1") return "GTC";
  if (code == "3") return "IOC";
  if (code == "4") return "FOK";
  if (code == kGoodTillDate) return "GTD";
  return code;
}

// Names the type for the log; ordTypeText has the wording for errors.
std::string_view ordTypeWord(std::string_view code) {
  if (code == kMarket) return "MARKET";
  if (code == kLimit) return "LIMIT";
  if (code == kStop) return "STOP";
  if (code == kStopLimit) return "STOP_LIMIT";
  return code;
}

// The order's terms as they go on the wire: everything a D or G carries
// after its IDs. `ins` holds the time in force, the stop price and the
// rest; its HandlInst is the session's.
struct Terms {
  // May be empty, in which case addOrderFields leaves the field out.
  std::string account;
  std::string symbol;
  // A view: of a constant for a new order, but of the kept order's text when termsOf makes the
  // terms. That order must then outlive them.
  std::string_view side;
  double quantity = 0;
  // Decides which prices are checked and written. A view with the same lifetime rule as `side`.
  std::string_view ordType;
  // Can be above 0 on another type when a report carried a Price; TermTexts goes by the type and
  // ignores it.
  double price = 0;  // limit and stop-limit orders only
  // Owns its strings, so ReplaceOrder can change them without touching the order they were copied
  // from.
  OrderInstructions ins;
};

// One field, "tag=value" and its SOH.
void addField(std::string& out, std::string_view tag, std::string_view value) {
  // Nothing is escaped here: an SOH inside the value would end the field early, so text from a
  // caller has to be checked beforehand.
  out.append(tag).push_back('=');
  out.append(value).push_back(kSOH);
}

// A decimal field when it is given (above 0).
void addDecimal(std::string& out, std::string_view tag, double value) {
  // 0 stands for "not given" in the terms, so the field is left out rather than sent as zero.
  if (value > 0) addField(out, tag, DecimalText(value).view());
}

// The terms' decimals as text, written once for the message and its log
// line.
struct TermTexts {
  // Goes by the order type, not by whether a price is above 0, so a price left over in the terms
  // of a market order is neither sent nor logged.
  explicit TermTexts(const Terms& t)
      : limit(takesPrice(t.ordType)),
        stop(takesStopPx(t.ordType)),
        quantity(t.quantity),
        price(limit ? t.price : 0),
        stopPx(stop ? t.ins.StopPx : 0) {}
  // ", Price=1.0851" for a limit order, nothing for a market order, in two
  // parts; the same for a stop's ", StopPx=".
  std::string_view priceLabel() const { return limit ? ", Price=" : ""; }
  // A view into this object, as are stopNote's and the texts' own; the object has to live until
  // the message and the log line are written.
  std::string_view priceNote() const { return limit ? price.view() : ""; }
  std::string_view stopLabel() const { return stop ? ", StopPx=" : ""; }
  std::string_view stopNote() const { return stop ? stopPx.view() : ""; }

  // `limit` and `stop` must stay declared before the decimals: members are initialized in the
  // order of declaration, and `price` and `stopPx` read these two.
  bool limit;
  bool stop;
  DecimalText quantity;
  DecimalText price;
  DecimalText stopPx;
};

// 1 (when there is an account), 55, 48 and 22 (when given), 54, 60
// (TransactTime), 38.
void addOrderFields(std::string& out, const Terms& t, const TermTexts& texts,
                    std::string_view transactTime) {
  // Without an account or a SecurityID the output is just 55, 54, 60 and 38, in that order.
  if (!t.account.empty()) addField(out, tag::Account, t.account);
  addField(out, tag::Symbol, t.symbol);
  if (!t.ins.SecurityID.empty()) {
    addField(out, tag::SecurityID, t.ins.SecurityID);
    addField(out, tag::SecurityIDSource, t.ins.SecurityIDSource);
  }
  addField(out, tag::Side, t.side);
  // Passed in by the caller, so that it can be taken after any wait under the throttle.
  addField(out, tag::TransactTime, transactTime);
  // The order's whole quantity; a cancel sends it too, not what is left open.
  addField(out, tag::OrderQty, texts.quantity.view());
}

// 40, 44 (limit and stop-limit orders), 99 (stop and stop-limit), 59, 126
// or 432 (good-till-date), then those of 21, 18, 110, 111, 100 and 15 that
// are given.
void addPricingFields(std::string& out, const Terms& t, const TermTexts& texts) {
  addField(out, tag::OrdType, t.ordType);
  // A stop-limit order passes both this test and the next and carries 44 as well as 99.
  if (texts.limit) addField(out, tag::Price, texts.price.view());
  if (texts.stop) addField(out, tag::StopPx, texts.stopPx.view());
  // Written without a test for empty, so the terms must have a value by now: newOrderTerms sets
  // one from the enum and termsOf falls back to "0".
  addField(out, tag::TimeInForce, t.ins.TimeInForce);
  const OrderInstructions& in = t.ins;
  // The first pair fixes the value type as a view and the others convert to it, so no string is
  // copied. At most one of the two expiry fields is filled, since checkTerms refuses both.
  for (const auto& [tag, value] : {std::pair{tag::ExpireTime, std::string_view(in.ExpireTime)},
                                   {tag::ExpireDate, in.ExpireDate},
                                   {tag::HandlInst, in.HandlInst},
                                   {tag::ExecInst, in.ExecInst}}) {
    if (!value.empty()) addField(out, tag, value);
  }
  // These two have no "given" flag in the terms; addDecimal drops them at 0.
  addDecimal(out, tag::MinQty, in.MinQty);
  addDecimal(out, tag::MaxFloor, in.MaxFloor);
  if (!in.ExDestination.empty()) addField(out, tag::ExDestination, in.ExDestination);
  if (!in.Currency.empty()) addField(out, tag::Currency, in.Currency);
}

// The order's terms from the state kept of it.
Terms termsOf(const TrackedOrder& order) {
  // The state is what was sent, as changed by later reports: a report carrying a new OrderQty or
  // Price changes what the next cancel or replace starts from.
  const OrderStatus& st = order.status;
  // `side` and `ordType` stay views into `order`, so the caller must keep its copy for as long as
  // it uses the terms. An order made from a report without an OrdType is taken as a market order.
  Terms t{.account = st.Account,
          .symbol = st.Symbol,
          .side = st.Side,
          .quantity = st.OrderQty,
          .ordType = st.OrdType.empty() ? kMarket : std::string_view(st.OrdType),
          .price = st.Price,
          .ins = st.Instructions};
  // Reports need not carry a time in force; "0" is Day, which FIX assumes when the tag is absent.
  if (t.ins.TimeInForce.empty()) t.ins.TimeInForce = "0";
  return t;
}

// A calendar date written YYYYMMDD.
bool isDate(std::string_view text) {
  // The digits are checked first because `num` subtracts '0' from each character without looking
  // at it, and reads up to position 7.
  if (text.size() != 8 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Reads `n` digits from position `at`: "1231" at the end of the text gives month 12 from (4, 2)
  // and day 31 from (6, 2).
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(4, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(6, 2)))};
  // Checks the calendar as well as the form: a text ending in 0230 has its eight digits but names
  // no day. Whether the date has passed is not looked at.
  return ymd.ok();
}

// What the terms must be, whether a new order's or a replace's: checked
// before anything is sent.
Result<void> checkTerms(const Terms& t) {
  // Shared by newOrderTerms and ReplaceOrder. The rules between fields need the complete terms, so
  // a replace calls this after its changes are merged in.
  const OrderInstructions& in = t.ins;
  // The list is built before the loop starts, so all the checks run and the first failure in list
  // order is the one reported. MinQty and MaxFloor are tested against 0, not for being above it,
  // so that a negative value reaches checkPositive instead of passing as "not given".
  for (const auto& ok :
       {checkSymbol(t.symbol), checkFieldText("account", t.account),
        checkPositive("quantity", t.quantity),
        takesPrice(t.ordType) ? checkPositive("price", t.price) : Result<void>(),
        takesStopPx(t.ordType) ? checkPositive("StopPx", in.StopPx) : Result<void>(),
        in.MinQty != 0 ? checkPositive("MinQty", in.MinQty) : Result<void>(),
        in.MaxFloor != 0 ? checkPositive("MaxFloor", in.MaxFloor) : Result<void>(),
        checkFieldText("ExecInst", in.ExecInst), checkFieldText("ExDestination", in.ExDestination),
        checkFieldText("SecurityID", in.SecurityID),
        checkFieldText("SecurityIDSource", in.SecurityIDSource)}) {
    if (!ok) return fail(ok.error());
  }
  // Equality passes: MinQty 100 on a quantity of 100 asks for the whole order at once.
  if (in.MinQty > t.quantity) {
    return fail("MinQty {} is above the order quantity {}", DecimalText(in.MinQty).view(),
                DecimalText(t.quantity).view());
  }
  if (in.MaxFloor > t.quantity) {
    return fail("MaxFloor {} is above the order quantity {}", DecimalText(in.MaxFloor).view(),
                DecimalText(t.quantity).view());
  }
  const bool expiry = !in.ExpireTime.empty() || !in.ExpireDate.empty();
  // The expiry and the time in force must agree both ways: good-till-date needs exactly one of the
  // two expiry fields, and any other time in force takes neither.
  if (in.TimeInForce == kGoodTillDate) {
    if (!expiry) return fail("a good-till-date order needs an ExpireTime or an ExpireDate");
    if (!in.ExpireTime.empty() && !in.ExpireDate.empty()) {
      return fail("a good-till-date order takes an ExpireTime or an ExpireDate, not both");
    }
  } else if (expiry) {
    return fail("an ExpireTime or ExpireDate is for good-till-date orders only");
  }
  // ExpireTime needs no such check here, as it is formatted from a time value; ExpireDate is the
  // caller's own text.
  if (!in.ExpireDate.empty() && !isDate(in.ExpireDate)) {
    return fail("invalid ExpireDate: {:?} (a date, YYYYMMDD)", in.ExpireDate);
  }
  // Checks the form only: any three capitals pass, whether or not such a currency exists.
  const bool currency =
      in.Currency.size() == 3 && std::all_of(in.Currency.begin(), in.Currency.end(),
                                             [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!in.Currency.empty() && !currency) {
    return fail("invalid Currency: {:?} (three capital letters, ISO 4217)", in.Currency);
  }
  // True when just one of the two is empty. An identifier means nothing without the source that
  // says which scheme it belongs to.
  if (in.SecurityID.empty() != in.SecurityIDSource.empty()) {
    return fail("SecurityID and SecurityIDSource go together: give both or neither");
  }
  return {};
}

// The words for the type's prices in an error.
std::string_view ordTypeText(std::string_view code) {
  // Fits the message in newOrderTerms: "a limit order needs a price", "a market order takes no
  // price".
  if (code == kLimit) return "a limit";
  if (code == kStop) return "a stop";
  if (code == kStopLimit) return "a stop-limit";
  return "a market";
}

// The terms of a new order as they go on the wire, checked as SendOrder
// checks them: with the account and HandlInst of the session it goes to.
Result<Terms> newOrderTerms(const NewOrder& order, const std::string& sessionAccount,
                            const std::string& handlInst) {
  // The enums are turned into codes first, so an invalid one fails before the terms are built.
  auto side = sideCode(order.side);
  if (!side) return fail(side.error());
  auto tif = timeInForceCode(order.TIF);
  if (!tif) return fail(tif.error());
  // Judged by whether a price was given, not by its value: a Price of 0 makes a limit order, which
  // checkTerms then refuses.
  std::string_view ordType = ordTypeOf(order.Price.has_value(), order.StopPx.has_value());
  // A named type has to agree with the prices given, so a forgotten price is an error and does not
  // quietly turn a limit order into a market order.
  if (order.Type) {
    auto code = ordTypeCode(*order.Type);
    if (!code) return fail(code.error());
    ordType = *code;
    // Differs both when a limit order lacks its price and when a market order has one; the message
    // then tells the two apart by order.Price.
    if (takesPrice(ordType) != order.Price.has_value()) {
      return fail("{} order {} price", ordTypeText(ordType), order.Price ? "takes no" : "needs a");
    }
    if (takesStopPx(ordType) != order.StopPx.has_value()) {
      return fail("{} order {} StopPx", ordTypeText(ordType),
                  order.StopPx ? "takes no" : "needs a");
    }
  }
  // The order's own account wins over the session's. Prices and quantities not given become 0
  // here, which loses the difference between "none" and a given 0.
  Terms terms{.account = order.Account.empty() ? sessionAccount : order.Account,
              .symbol = order.Symbol,
              .side = *side,
              .quantity = order.Quantity,
              .ordType = ordType,
              .price = order.Price.value_or(0),
              .ins = OrderInstructions{
                  .TimeInForce = std::string(*tif),
                  .StopPx = order.StopPx.value_or(0),
                  .ExpireTime = order.ExpireTime ? formatSendingTime(*order.ExpireTime) : "",
                  .ExpireDate = order.ExpireDate,
                  .MinQty = order.MinQty.value_or(0),
                  .MaxFloor = order.MaxFloor.value_or(0),
                  .ExecInst = order.ExecInst,
                  .ExDestination = order.ExDestination,
                  .Currency = order.Currency,
                  .SecurityID = order.SecurityID,
                  .SecurityIDSource = order.SecurityIDSource,
                  .HandlInst = handlInst}};
  // A given MinQty or MaxFloor of 0 is not "none".
  for (const auto& [what, v] : {std::pair{"MinQty", order.MinQty}, {"MaxFloor", order.MaxFloor}}) {
    // Looks at the caller's optionals because `terms` holds 0 in both cases, and checkTerms skips
    // a 0.
    if (v) {
      if (auto ok = checkPositive(what, *v); !ok) return fail(ok.error());
    }
  }
  if (auto ok = checkFieldText("ClOrdID", order.ClOrdID); !ok) return fail(ok.error());
  if (auto ok = checkTerms(terms); !ok) return fail(ok.error());
  // The extra fields are not part of the terms; they are checked here and SendOrder hands them to
  // sendRequest separately.
  if (auto ok = checkFields(order.Fields, FieldsOn::kOther); !ok) return fail(ok.error());
  return terms;
}

// The state of an order sent with these terms, before any answer.
OrderStatus pendingStatus(const LPSession& s, const std::string& clOrdID, const Terms& terms,
                          Time now) {
  // All of the quantity is still open, and OrderID stays empty until a report brings one. The
  // instructions are kept so that a later replace can send again those it does not change.
  return OrderStatus{.ClOrdID = clOrdID,
                     .Symbol = terms.symbol,
                     .Side = std::string(terms.side),
                     .OrdStatus = "PENDING_NEW",
                     .OrdType = std::string(terms.ordType),
                     .Price = terms.price,
                     .OrderQty = terms.quantity,
                     .LeavesQty = terms.quantity,
                     .Account = terms.account,
                     .Instructions = terms.ins,
                     .SessionID = s.id(),
                     .Timestamp = now,
                     .TimestampMs = unixMillis(now)};
}

}  // namespace

// Runs the checks that need no session and throws the terms away. The session's own account is not
// known here, so it is checked only when the order is sent.
Result<void> checkOrder(const NewOrder& order) {
  auto terms = newOrderTerms(order, "", "");
  if (!terms) return fail(terms.error());
  return {};
}

// Checks come first, then the throttle, the ID, the message, the entry in the store and the
// sending. The order of these steps matters: a failure before orders_.add leaves no order behind.
Result<std::string> GatewayImpl::SendOrder(const std::string& sessionID, const NewOrder& order) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  auto checked = newOrderTerms(order, s.tradingAccount(), s.handlInst());
  if (!checked) return fail(checked.error());
  const Terms& terms = *checked;
  // Room under the throttle before the order is known or stamped: a
  // refused order leaves nothing behind, and one that waited goes out with
  // the TransactTime of its sending.
  if (auto room = s.throttle().take(order.ThrottleWait); !room) return fail(room.error());
  // Made only after the checks and the throttle, so a refused order uses up no generated ID.
  const std::string clOrdID = order.ClOrdID.empty() ? newRequestID(s, "") : order.ClOrdID;
  // The book's slot for the ID comes into the cache while the message is
  // built.
  orders_.prefetch(clOrdID);

  // One reading serves both the TransactTime and the Timestamp of the stored state, so the two
  // agree.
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
  if (auto ok = orders_.add(s.id(), TrackedOrder{.status = pendingStatus(s, clOrdID, terms, now)});
      !ok) {
    return fail(ok.error());
  }
  // kThrottlePassed goes with the take above, since this order already has its room. `fields` is
  // moved from and must not be read afterwards; the log line uses `texts` and `terms`.
  auto seqNum =
      sendRequest(s, *target->conn, msgtype::NewOrderSingle, std::move(fields), "order",
                  {.session = s.settings().Fields.Order, .call = order.Fields}, kThrottlePassed);
  // Without the fence the order stays in the store as PENDING_NEW, and sending the same ClOrdID
  // again is then refused as a duplicate.
  if (!seqNum) {
    // Refused by the session's store, its bytes never went out: the
    // ClOrdID is free for the retry.
    if (s.outbound().fenced()) orders_.withdraw(s.id(), clOrdID);
    return fail(seqNum.error());
  }
  // The four placeholders after the type are two labels and two values, empty when the type has no
  // such price: "OrdType=MARKET, TIF=DAY" against "OrdType=LIMIT, Price=1.0851, TIF=DAY".
  logf(FMT_COMPILE("[FIX] Sent NewOrderSingle to {}: ClOrdID={}, Side={}, Qty={}, Symbol={}, "
                   "OrdType={}{}{}{}{}, TIF={}, Account={}, SeqNum={}"),
       s.name(), Escaped{clOrdID}, sideWord(terms.side), texts.quantity.view(),
       Escaped{terms.symbol}, ordTypeWord(terms.ordType), texts.priceLabel(), texts.priceNote(),
       texts.stopLabel(), texts.stopNote(), timeInForceWord(terms.ins.TimeInForce),
       Escaped{terms.account}, *seqNum);
  return clOrdID;
}

// Makes an order from an earlier run known again without sending anything or using the throttle.
// It starts as PENDING_NEW with the present time, whatever became of it since, until a report
// moves it.
Result<void> GatewayImpl::RestoreOrder(const std::string& sessionID, const NewOrder& order,
                                       const std::vector<std::string>& earlierClOrdIDs) {
  // A plain lookup rather than sendableSession, as nothing is sent here. The shared pointer keeps
  // the session alive during the call.
  const std::shared_ptr<LPSession> sp = session(sessionID);
  if (!sp) return fail("session not found: {}", sessionID);
  // SendOrder would make an ID up; here a new one would match no report about the order.
  if (order.ClOrdID.empty()) return fail("a restored order needs its ClOrdID");
  auto checked = newOrderTerms(order, sp->tradingAccount(), sp->handlInst());
  if (!checked) return fail(checked.error());
  // All the earlier IDs are checked before the store is touched. An empty one could never be found
  // again, as the store's lookups by session treat an empty ID as unknown.
  for (const std::string& id : earlierClOrdIDs) {
    if (id.empty()) return fail("a restored order's earlier ClOrdID is empty");
    if (auto ok = checkFieldText("ClOrdID", id); !ok) return fail(ok.error());
  }
  // With ClOrdID C and earlier IDs A and B, a cancel that names A finds this order and sends C as
  // its OrigClOrdID.
  return orders_.add(sp->id(),
                     TrackedOrder{.status = pendingStatus(*sp, order.ClOrdID, *checked,
                                                          std::chrono::system_clock::now())},
                     earlierClOrdIDs);
}

// Sends the request and returns; the kept state does not change here. It moves when the
// counterparty's report or reject comes in.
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
  // A copy, so the store's lock is not held while waiting or sending. An order of another session
  // is unknown here.
  auto order = orders_.find(sessionID, origClOrdID);
  if (!order) return fail("unknown order: {}", origClOrdID);
  // Views parts of `order`, which therefore has to stay unchanged until the log line is done.
  const Terms terms = termsOf(*order);
  // Before the TransactTime is taken, as for every request that has one.
  if (auto room = s.throttle().take(); !room) return fail(room.error());
  // Not added to the store: a report that carries it finds the order by its OrigClOrdID, and
  // applyReport adds the new ID then.
  const std::string cancelID = clOrdID.empty() ? newRequestID(s, "") : clOrdID;

  // OrigClOrdID names the order by its latest ClOrdID, whichever one the
  // caller knew it by.
  std::string fields;
  addField(fields, tag::OrigClOrdID, order->status.ClOrdID);
  addField(fields, tag::ClOrdID, cancelID);
  const TermTexts texts(terms);
  // A cancel repeats what identifies the order and its quantity, but no type, prices or time in
  // force, so addPricingFields is not called.
  addOrderFields(fields, terms, texts, sendingTimeNow());
  auto seqNum = sendRequest(
      s, *target->conn, msgtype::OrderCancelRequest, std::move(fields), "order cancel request",
      {.session = s.settings().Fields.Cancel, .call = options.Fields}, kThrottlePassed);
  if (!seqNum) return fail(seqNum.error());
  logf(FMT_COMPILE("[FIX] Sent OrderCancelRequest to {}: ClOrdID={}, OrigClOrdID={}, Side={}, "
                   "Qty={}, Symbol={}, SeqNum={}"),
       s.name(), Escaped{cancelID}, Escaped{order->status.ClOrdID}, sideWord(terms.side),
       texts.quantity.view(), Escaped{terms.symbol}, *seqNum);
  // The ID of the request, not of the order: it is what the answers carry as their ClOrdID.
  return cancelID;
}

// Starts from the order's kept terms, lays the given changes over them, checks the result as a
// whole and sends all of it. What the caller leaves out therefore keeps its present value.
Result<std::string> GatewayImpl::ReplaceOrder(const std::string& sessionID,
                                              const std::string& origClOrdID,
                                              const OrderChange& change) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  // A view of a constant from timeInForceCode, so it outlives `code`.
  std::optional<std::string_view> tif;
  if (change.TIF) {
    auto code = timeInForceCode(*change.TIF);
    if (!code) return fail(code.error());
    tif = *code;
  }
  // Tests the caller's values by themselves, before the order is looked up. A given 0 is caught
  // here, since after merging it would look like "none" for MinQty and MaxFloor.
  for (const auto& ok :
       {checkFieldText("OrigClOrdID", origClOrdID), checkFieldText("ClOrdID", change.ClOrdID),
        checkPositive("quantity", change.Quantity),
        change.Price ? checkPositive("price", *change.Price) : Result<void>(),
        checkFields(change.Fields, FieldsOn::kOther),
        change.StopPx ? checkPositive("StopPx", *change.StopPx) : Result<void>(),
        change.MinQty ? checkPositive("MinQty", *change.MinQty) : Result<void>(),
        change.MaxFloor ? checkPositive("MaxFloor", *change.MaxFloor) : Result<void>()}) {
    if (!ok) return fail(ok.error());
  }
  if (change.ExpireTime && !change.ExpireDate.empty()) {
    return fail("a good-till-date order takes an ExpireTime or an ExpireDate, not both");
  }
  auto order = orders_.find(sessionID, origClOrdID);
  if (!order) return fail("unknown order: {}", origClOrdID);
  Terms terms = termsOf(*order);
  // The quantity is required in a change and is the order's new total, not an amount to add.
  terms.quantity = change.Quantity;
  if (change.Price) terms.price = *change.Price;
  if (change.StopPx) terms.ins.StopPx = *change.StopPx;
  // A new price can change the type: a Price given for a stop order makes it stop-limit, "3" to
  // "4". A change cannot take a price away, so a limit order stays one.
  terms.ordType = ordTypeOf(takesPrice(terms.ordType) || change.Price.has_value(),
                            takesStopPx(terms.ordType) || change.StopPx.has_value());
  OrderInstructions& in = terms.ins;
  // Comes before the expiry below, so that leaving good-till-date drops the old expiry while one
  // given in the same change is still seen, and refused, by checkTerms.
  if (tif) {
    in.TimeInForce = *tif;
    // An expiry belongs to a good-till-date order only.
    if (*tif != kGoodTillDate) in.ExpireTime.clear(), in.ExpireDate.clear();
  }
  // Both fields are set together: a new ExpireTime empties a kept ExpireDate and the reverse, so
  // the order never ends up with two expiries.
  if (change.ExpireTime || !change.ExpireDate.empty()) {
    in.ExpireTime = change.ExpireTime ? formatSendingTime(*change.ExpireTime) : "";
    in.ExpireDate = change.ExpireDate;
  }
  if (change.MinQty) in.MinQty = *change.MinQty;
  if (change.MaxFloor) in.MaxFloor = *change.MaxFloor;
  // Given but empty, it clears the order's ExecInst, since an empty one is not written.
  if (change.ExecInst) in.ExecInst = *change.ExecInst;
  // Overrides the kept value, which a report may have changed.
  in.HandlInst = s.handlInst();
  // Catches what the change alone cannot show: cutting an order with MinQty 50 to a quantity of
  // 40, with no new MinQty, fails here because 50 is above 40.
  if (auto ok = checkTerms(terms); !ok) return fail(ok.error());
  if (auto room = s.throttle().take(change.ThrottleWait); !room) return fail(room.error());
  // Like a cancel's ID, it becomes one of the order's IDs when a report brings it, not before.
  // Until then the order is still sent under its former ClOrdID.
  const std::string newID = change.ClOrdID.empty() ? newRequestID(s, "") : change.ClOrdID;

  std::string fields;
  addField(fields, tag::OrigClOrdID, order->status.ClOrdID);
  addField(fields, tag::ClOrdID, newID);
  const TermTexts texts(terms);
  // Both parts are written, as for a new order: the replace states the complete terms, not just
  // those that differ.
  addOrderFields(fields, terms, texts, sendingTimeNow());
  addPricingFields(fields, terms, texts);
  auto seqNum =
      sendRequest(s, *target->conn, msgtype::OrderCancelReplaceRequest, std::move(fields),
                  "order cancel/replace request",
                  {.session = s.settings().Fields.Replace, .call = change.Fields}, kThrottlePassed);
  if (!seqNum) return fail(seqNum.error());
  logf(FMT_COMPILE("[FIX] Sent OrderCancelReplaceRequest to {}: ClOrdID={}, OrigClOrdID={}, "
                   "Side={}, Qty={}, Symbol={}, OrdType={}{}{}{}{}, TIF={}, SeqNum={}"),
       s.name(), Escaped{newID}, Escaped{order->status.ClOrdID}, sideWord(terms.side),
       texts.quantity.view(), Escaped{terms.symbol}, ordTypeWord(terms.ordType), texts.priceLabel(),
       texts.priceNote(), texts.stopLabel(), texts.stopNote(),
       timeInForceWord(terms.ins.TimeInForce), *seqNum);
  // The kept state still has the old terms at this point; a report on the replace updates them.
  return newID;
}

// Asks about an order the store knows; the answer comes later, as a report.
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
  // The latest ClOrdID, which need not be the one the caller passed.
  addField(fields, tag::ClOrdID, st.ClOrdID);
  // The counterparty's OrderID, once it has given one.
  if (!st.OrderID.empty() && st.OrderID != "NONE") addField(fields, tag::OrderID, st.OrderID);
  addField(fields, tag::Symbol, st.Symbol);
  addField(fields, tag::Side, st.Side);
  // The message has no TransactTime, so no room under the throttle is taken before it is built,
  // and kThrottlePassed is not given.
  auto seqNum = sendRequest(s, *target->conn, msgtype::OrderStatusRequest, std::move(fields),
                            "order status request",
                            {.session = s.settings().Fields.OrderStatus, .call = options.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent OrderStatusRequest to {}: ClOrdID={}, OrderID={}, Symbol={}, Side={}, SeqNum={}",
       s.name(), Escaped{st.ClOrdID}, Escaped{st.OrderID}, Escaped{st.Symbol}, sideWord(st.Side),
       *seqNum);
  // Returns the ID that was sent: asked with A for an order since replaced as B, the caller gets
  // B.
  return st.ClOrdID;
}

// Needs no order from the store: the account alone says what is asked for.
Result<std::string> GatewayImpl::RequestPositions(const std::string& sessionID,
                                                  const std::string& account,
                                                  const RequestOptions& options) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  // An empty argument means the session's account. That may be empty too, so the result is tested,
  // not the argument.
  const std::string& acct = account.empty() ? s.tradingAccount() : account;
  if (acct.empty()) return fail("invalid account: empty");
  if (auto ok = checkFieldText("account", acct); !ok) return fail(ok.error());
  if (auto ok = checkFields(options.Fields, FieldsOn::kOther); !ok) return fail(ok.error());
  if (auto room = s.throttle().take(); !room) return fail(room.error());
  const std::string posReqID = newRequestID(s, "POS-");

  // All positions of the account (PosReqType 0), carried on the customer
  // side (AccountType 1), as of today's clearing date.
  const std::string now = sendingTimeNow();
  // The time is read once for both fields below, so the clearing date and the TransactTime cannot
  // fall on different sides of midnight.
  std::string fields;
  addField(fields, tag::PosReqID, posReqID);
  addField(fields, tag::PosReqType, "0");
  addField(fields, tag::Account, acct);
  addField(fields, tag::AccountType, "1");
  // The sending time begins with YYYYMMDD, so its first eight characters are the date, in UTC as
  // FIX times are.
  addField(fields, tag::ClearingBusinessDate, std::string_view(now).substr(0, 8));
  addField(fields, tag::TransactTime, now);
  auto seqNum = sendRequest(
      s, *target->conn, msgtype::RequestForPositions, std::move(fields), "position request",
      {.session = s.settings().Fields.Positions, .call = options.Fields}, kThrottlePassed);
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent RequestForPositions to {}: PosReqID={}, Account={}, SeqNum={}", s.name(),
       posReqID, Escaped{acct}, *seqNum);
  return posReqID;
}

// A snapshot leaves no subscription to end later.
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
  // Room under the throttle is not taken beforehand, as no field here holds a time that a wait
  // would make stale.
  auto seqNum = sendRequest(s, *target->conn, msgtype::TradeCaptureReportRequest, std::move(fields),
                            "trade capture report request",
                            {.session = s.settings().Fields.TradeCapture, .call = options.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent TradeCaptureReportRequest to {}: TradeRequestID={}, SeqNum={}", s.name(),
       tradeRequestID, *seqNum);
  return tradeRequestID;
}

// Follows the same steps as the trade capture request: check the extra fields, make the ID, build,
// send, log.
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
  // Extra fields come from two places, the session's settings for this kind of message and this
  // call's options, and are passed apart from `fields`.
  auto seqNum = sendRequest(s, *target->conn, msgtype::SecurityListRequest, std::move(fields),
                            "security list request",
                            {.session = s.settings().Fields.SecurityList, .call = options.Fields});
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent SecurityListRequest to {}: SecurityReqID={}, SeqNum={}", s.name(), securityReqID,
       *seqNum);
  return securityReqID;
}

}  // namespace fix
