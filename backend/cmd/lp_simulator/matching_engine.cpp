/*
 * Matches client orders against the simulator's own quotes and answers order, position, trade and
 * security requests. Orders sit in a list that only grows and are referred to by index, so the
 * ClOrdID map, the resting lists and the fills stay valid when the list reallocates. New orders
 * and replacements have their terms checked, are confirmed, and then go to matching; a new quote
 * runs the resting orders of its symbol through the same fill logic. Position and trade answers
 * are worked out from the recorded fills. A symbol needs a valid quote before orders in it are
 * accepted, and an order's status must be set before its report is built.
 */
#include "matching_engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace lpsim {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// OrdStatus values, both stored in the order and sent in reports. An order keeps "0" after a stop
// triggers or a replace is accepted; those events show only in ExecType.
const char kResting[] = "0";
const char kFilled[] = "2";
const char kCanceled[] = "4";
const char kRejected[] = "8";
const char kExpired[] = "C";

// Far beyond any real ticket; keeps quantities printable without an exponent.
constexpr double kMaxQty = 1e12;

const char* statusWord(const std::string& status) {
  if (status == kFilled) return "filled";
  if (status == kCanceled) return "canceled";
  if (status == kRejected) return "rejected";
  if (status == kExpired) return "expired";
  return "open";
}

// YYYYMMDD-HH:MM:SS.sss in UTC, or the date alone.
std::string utcText(TimePoint t, bool withTime) {
  using namespace std::chrono;
  // Working in whole milliseconds lets one number give both the seconds for gmtime_r and the
  // fraction: 1500 ms after the epoch prints as 19700101-00:00:01.500.
  const long long ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  if (withTime)
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
  else
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The currency a pair is priced in (FIX Currency on an instrument): USD for
// EURUSD or EUR/USD; empty when the name is not two currency codes.
std::string quoteCurrency(const std::string& symbol) {
  std::string letters;
  for (char c : symbol)
    if (c != '/') letters += c;
  // With the slash dropped, EUR/USD and EURUSD both leave six letters, and the last three are the
  // quote currency. A name such as US500 has five characters and gives an empty text.
  if (letters.size() != 6) return "";
  // The cast matters: isupper is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (char c : letters)
    if (!std::isupper(static_cast<unsigned char>(c))) return "";
  return letters.substr(3);
}

// When a good-till-date order ends: its ExpireTime (YYYYMMDD-HH:MM:SS with
// optional .sss, UTC), else the end of its ExpireDate (YYYYMMDD). False when
// neither reads.
bool expiryOf(const std::string& time, const std::string& date, TimePoint& out) {
  // The time wins whenever it is given; the date is read only when the time is empty.
  const std::string& text = time.empty() ? date : time;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0, n = 0;
  // The length checks do what sscanf does not: %2d also accepts a single digit, and text after the
  // last field would go unnoticed. 8 characters is a bare date, 17 a time to the second, 21 a time
  // with milliseconds, whose fraction starts at offset 17.
  const bool ok =
      time.empty()
          ? text.size() == 8 && std::sscanf(text.c_str(), "%4d%2d%2d%n", &y, &mo, &d, &n) == 3
          : (text.size() == 17 || text.size() == 21) &&
                std::sscanf(text.c_str(), "%4d%2d%2d-%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                            &n) == 6 &&
                (text.size() == 17 || std::sscanf(text.c_str() + 17, ".%3d", &ms) == 1);
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone and shift each
  // expiry by its offset.
  const std::time_t secs = timegm(&tm);
  // A bare date gives midnight at its start, so a day is added to reach its end: 20240131 expires
  // at 20240201-00:00:00.
  out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms) +
        (time.empty() ? std::chrono::hours(24) : std::chrono::hours(0));
  return true;
}

// Any other side counts as a sell, which holds because checkTerms lets through only "1" and "2".
bool isBuy(const std::string& side) { return side == "1"; }
// Stop-limit ("4") is in both this test and isStop, so such an order must first trigger and then
// also meet its limit price.
bool hasLimit(const std::string& ordType) { return ordType == "2" || ordType == "4"; }
bool isStop(const std::string& ordType) { return ordType == "3" || ordType == "4"; }

}  // namespace

// The scan is stricter than strtod, which would also take leading blanks, exponents, hex, "inf"
// and "nan". It runs first, so strtod sees nothing but a sign, digits and one point.
bool parseDecimal(const std::string& text, double& out) {
  size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9')
      digits = true;
    else if (text[i] == '.' && !point)
      point = true;
    else
      return false;
  }
  // Refuses an empty text, a lone sign and a lone point, which pass the loop without a digit.
  if (!digits) return false;
  out = std::strtod(text.c_str(), nullptr);
  // A long enough run of digits overflows to infinity, so the result still has to be tested.
  return std::isfinite(out);
}

std::string formatDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  std::string s = buf;
  // Zeros may be cut only behind a decimal point. 1000000.00000000 becomes "1000000." and then
  // loses the point, while the zeros before it stay.
  if (s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative value such as -1e-12 prints as -0.00000000 and is trimmed to "-0".
  return s == "-0" ? "0" : s;
}

MatchingEngine::MatchingEngine(std::string runTag, Clock clock)
    : runTag_(std::move(runTag)), clock_(std::move(clock)) {}

// One counter serves all prefixes, so numbers are unique across kinds but not consecutive within
// one. With run tag R, a first new order gets OR-1 and its first report ER-2.
std::string MatchingEngine::nextID(char prefix) {
  return prefix + runTag_ + "-" + std::to_string(++lastID_);
}

std::vector<OwnedReport> MatchingEngine::onQuote(const std::string& symbol, const Quote& quote) {
  std::vector<OwnedReport> out;
  Touch t;
  // A refused quote leaves the symbol's previous quote in force and touches no resting order.
  // Equal bid and ask are refused too.
  if (!parseDecimal(quote.bid, t.bid) || !parseDecimal(quote.ask, t.ask) || t.bid <= 0 ||
      t.ask <= t.bid)
    return out;
  t.bidText = quote.bid;
  t.askText = quote.ask;
  quotes_[symbol] = t;
  auto it = resting_.find(symbol);
  if (it == resting_.end()) return out;
  // The copy is needed because stopResting shifts the list while the loop runs and, for the last
  // order, erases the map entry that holds it.
  const std::vector<size_t> waiting = it->second;  // a fill takes its order off the list
  const TimePoint now = clock_();
  for (size_t idx : waiting) {
    // The reference stays good through the loop because nothing called here adds to orders_.
    Order& o = orders_[idx];
    // Expiry is tested before matching, so an order whose time has come is not filled by this
    // quote even if the price would reach it. The exact moment of expiry counts as expired, as in
    // checkTerms.
    if (o.timeInForce == "6" && o.expiry <= now) {
      o.status = kExpired;
      o.text = "Expired: good till " + (o.expireTime.empty() ? o.expireDate : o.expireTime);
      stopResting(idx);
      ExecReport r = report(o, "C", now);
      r.text = o.text;
      out.push_back(OwnedReport{o.owner, r});
      continue;
    }
    std::vector<ExecReport> reports;
    if (!advance(idx, reports)) continue;
    for (const ExecReport& r : reports) out.push_back(OwnedReport{orders_[idx].owner, r});
  }
  return out;
}

std::vector<std::string> MatchingEngine::restingSymbols() const {
  std::vector<std::string> symbols;
  // Each symbol here has at least one resting order, since stopResting erases a list as it
  // empties.
  for (const auto& entry : resting_) symbols.push_back(entry.first);
  return symbols;
}

// Builds the fields common to all reports from the order as it stands, so callers change status,
// ClOrdID and avgPx first. It uses up an ExecID on each call and therefore cannot be const.
// Callers add what belongs to one event, such as lastQty or origClOrdID.
ExecReport MatchingEngine::report(const Order& o, const char* execType, TimePoint when) {
  ExecReport r;
  r.orderID = o.orderID;
  r.clOrdID = o.clOrdID;
  r.execID = nextID('E');
  r.execType = execType;
  r.ordStatus = o.status;
  r.account = o.account;
  r.symbol = o.symbol;
  r.side = o.side;
  r.orderQty = o.qtyText;
  r.ordType = o.ordType;
  if (hasLimit(o.ordType)) r.price = o.priceText;
  if (isStop(o.ordType)) r.stopPx = o.stopPxText;
  r.timeInForce = o.timeInForce;
  r.expireTime = o.expireTime;
  r.expireDate = o.expireDate;
  r.echoed = o.echoed;
  // Orders fill whole or not at all, so the status alone gives both quantities: for 1000, a
  // resting order shows 0 done and 1000 left, a filled one 1000 and 0, and a canceled, rejected or
  // expired one 0 and 0.
  r.cumQty = o.status == kFilled ? o.qtyText : "0";
  r.leavesQty = o.status == kResting ? o.qtyText : "0";
  r.avgPx = o.avgPx;
  r.transactTime = utcText(when, true);
  return r;
}

// Returns the first problem found, or an empty one when the terms are good; callers test whether
// its text is empty. Nothing is changed, so replace can call it before touching the order.
MatchingEngine::Problem MatchingEngine::checkTerms(const OrderRequest& req) const {
  double v = 0;
  // Tradable means quoted at least once. Quotes are never removed, so the later quotes_.at calls
  // for an accepted order cannot throw.
  if (quotes_.count(req.symbol) == 0) return Problem{"1", "Unknown symbol: " + req.symbol};
  if (req.side != "1" && req.side != "2") return Problem{"11", "Unsupported side: " + req.side};
  if (req.orderQty.empty()) return Problem{"13", "Missing quantity"};
  if (!parseDecimal(req.orderQty, v) || v <= 0 || v > kMaxQty)
    return Problem{"13", "Invalid quantity: " + req.orderQty};
  if (req.ordType != "1" && req.ordType != "2" && req.ordType != "3" && req.ordType != "4")
    return Problem{"11", "Unsupported order type: " + req.ordType};
  if (hasLimit(req.ordType) && req.price.empty())
    return Problem{"99", "Limit order without a price"};
  if (hasLimit(req.ordType) && (!parseDecimal(req.price, v) || v <= 0))
    return Problem{"99", "Invalid price: " + req.price};
  if (isStop(req.ordType) && req.stopPx.empty())
    return Problem{"99", "Stop order without a stop price"};
  if (isStop(req.ordType) && (!parseDecimal(req.stopPx, v) || v <= 0))
    return Problem{"99", "Invalid stop price: " + req.stopPx};
  const std::string& tif = req.timeInForce;
  if (!tif.empty() && tif != "0" && tif != "1" && tif != "3" && tif != "4" && tif != "6")
    return Problem{"11", "Unsupported time in force: " + tif};
  TimePoint expiry;
  if (tif == "6" && req.expireTime.empty() && req.expireDate.empty())
    return Problem{"99", "Good-till-date order without ExpireTime or ExpireDate"};
  if (tif == "6" && !expiryOf(req.expireTime, req.expireDate, expiry))
    return Problem{"99",
                   "Invalid expiry: " + (req.expireTime.empty() ? req.expireDate : req.expireTime)};
  // Without this test an order already past its time could still fill on arrival, because expiry
  // is otherwise looked at only in onQuote.
  if (tif == "6" && expiry <= clock_()) return Problem{"99", "Expiry in the past"};
  return Problem{};
}

// Also used for refused orders, whose terms may be anything: only numbers
// that read as numbers are kept, so every report prints valid fields.
void MatchingEngine::applyTerms(Order& o, const OrderRequest& req) const {
  double v = 0;
  o.qty = parseDecimal(req.orderQty, v) ? v : 0;
  // The text comes from the parsed number, not from the request: "+1000.50" is reported as 1000.5.
  o.qtyText = formatDecimal(o.qty);
  o.ordType = req.ordType;
  o.price = 0;
  o.priceText.clear();
  if (hasLimit(req.ordType) && parseDecimal(req.price, v)) {
    o.price = v;
    o.priceText = formatDecimal(v);
  }
  o.stopPx = 0;
  o.stopPxText.clear();
  if (isStop(req.ordType) && parseDecimal(req.stopPx, v)) {
    o.stopPx = v;
    o.stopPxText = formatDecimal(v);
  }
  o.expireTime.clear();
  o.expireDate.clear();
  o.expiry = {};
  if (req.timeInForce == "6" && expiryOf(req.expireTime, req.expireDate, o.expiry)) {
    o.expireTime = req.expireTime;
    o.expireDate = req.expireDate;
  }
  o.echoed = req.echoed;
  o.timeInForce = req.timeInForce.empty() ? "0" : req.timeInForce;  // FIX's default: Day
}

OrderAnswer MatchingEngine::newOrder(const std::string& owner, const OrderRequest& req) {
  OrderAnswer out;
  const TimePoint now = clock_();
  // The lookup covers refused orders and ClOrdIDs given up by a replace as well, so none of them
  // can be used again by the same session.
  const long known = find(owner, req.clOrdID);
  if (known >= 0) {
    // A resend or a reuse: never a second order. Say where the first one is.
    ExecReport r = report(orders_[known], "I", now);
    r.text = "Duplicate ClOrdID: " + req.clOrdID + " (order already known)";
    out.reports.push_back(r);
    return out;
  }
  Order o;
  o.owner = owner;
  o.orderID = nextID('O');
  o.clOrdID = req.clOrdID;
  o.account = req.account;
  o.symbol = req.symbol;
  o.side = req.side;
  applyTerms(o, req);
  // An order without a ClOrdID could not be looked up later, so it is refused before its terms are
  // read.
  Problem problem = req.clOrdID.empty() ? Problem{"99", "Missing ClOrdID"} : checkTerms(req);
  o.status = problem.text.empty() ? kResting : kRejected;
  o.text = problem.text;
  // A refused order is stored too if it has a ClOrdID, so that a status request or a resend finds
  // it. One without gets its reject and is not kept.
  if (!req.clOrdID.empty()) {
    orders_.push_back(o);
    takeClOrdID(orders_.size() - 1, req.clOrdID);
  }
  if (!problem.text.empty()) {
    ExecReport r = report(o, "8", now);
    r.ordRejReason = problem.reason;
    r.text = problem.text;
    out.reports.push_back(r);
    return out;
  }
  // The acknowledgement goes out before matching, so the client sees 150=0 ahead of any trigger,
  // fill or cancel. From here on the stored copy is the one that changes, not the local one.
  out.reports.push_back(report(o, "0", now));
  matchOrRest(orders_.size() - 1, out.reports);
  return out;
}

bool MatchingEngine::triggerStop(size_t idx, std::vector<ExecReport>& out) {
  Order& o = orders_[idx];
  const Touch& t = quotes_.at(o.symbol);
  // A buy stop at 1.1000 stays waiting at an ask of 1.0999 and triggers at 1.1000 or above; a sell
  // stop at 1.1000 triggers once the bid is 1.1000 or below.
  if (isBuy(o.side) ? t.ask < o.stopPx : t.bid > o.stopPx) return false;
  // The flag stays set, so a stop-limit whose limit is not yet met rests as a plain limit order,
  // even if the quote moves back past the stop.
  o.triggered = true;
  ExecReport r = report(o, "L", clock_());
  r.text =
      "Triggered: " +
      (isBuy(o.side) ? "ask " + t.askText + " at or above" : "bid " + t.bidText + " at or below") +
      " the stop " + o.stopPxText;
  out.push_back(r);
  return true;
}

bool MatchingEngine::advance(size_t idx, std::vector<ExecReport>& out) {
  const Order& o = orders_[idx];
  if (!isStop(o.ordType) || o.triggered) return tryFill(idx, out);
  if (!triggerStop(idx, out)) return false;
  matchOrRest(idx, out);
  // True even if the order did not fill: the trigger report is in the list, and onQuote drops the
  // list when it gets false.
  return true;
}

bool MatchingEngine::tryFill(size_t idx, std::vector<ExecReport>& out) {
  Order& o = orders_[idx];
  if (isStop(o.ordType) && !o.triggered) return false;
  const Touch& t = quotes_.at(o.symbol);
  const bool buy = isBuy(o.side);
  const double px = buy ? t.ask : t.bid;
  // A market order, or a triggered stop without a limit, skips this test and fills. A buy limited
  // to 1.1000 fails at an ask of 1.1001; at an ask of 1.0990 it passes and trades at 1.0990, the
  // quote and not the limit.
  if (hasLimit(o.ordType) && (buy ? o.price < px : o.price > px)) return false;
  const std::string& pxText = buy ? t.askText : t.bidText;
  const TimePoint now = clock_();
  o.status = kFilled;
  o.avgPx = pxText;
  o.text.clear();
  // Does nothing for an order that fills on arrival, as it was not yet listed.
  stopResting(idx);
  ExecReport r = report(o, "F", now);
  r.lastQty = o.qtyText;
  r.lastPx = pxText;
  // The fill keeps the ExecID of its report, so trade reports can name the same execution, and an
  // index in place of a pointer, which growth of orders_ would break.
  fills_.push_back(Fill{idx, r.execID, o.qtyText, pxText, o.qty, px, now});
  out.push_back(r);
  return true;
}

void MatchingEngine::matchOrRest(size_t idx, std::vector<ExecReport>& out) {
  Order& o = orders_[idx];
  // A stop waits for its trigger before any fill, IOC and FOK ones too.
  const bool untriggered = isStop(o.ordType) && !o.triggered && !triggerStop(idx, out);
  if (!untriggered && tryFill(idx, out)) return;
  // Only an order with a limit gets this far, as an order without one has just been filled. That
  // is why the text below can always quote a limit price.
  if (!untriggered && (o.timeInForce == "3" || o.timeInForce == "4")) {
    const Touch& t = quotes_.at(o.symbol);
    o.status = kCanceled;
    o.text = std::string(o.timeInForce == "3" ? "IOC" : "FOK") + " order not filled: limit " +
             o.priceText +
             (isBuy(o.side) ? " is below the ask " + t.askText : " is above the bid " + t.bidText);
    // Needed when the order was already listed, such as an IOC stop-limit that rested until a
    // quote triggered it.
    stopResting(idx);
    ExecReport r = report(o, "4", clock_());
    r.text = o.text;
    out.push_back(r);
    return;
  }
  std::vector<size_t>& waiting = resting_[o.symbol];
  // A replaced or newly triggered order may be listed already and keeps its place. Listed twice,
  // it could fill twice on one quote, since onQuote walks a copy of the list and tryFill does not
  // look at the status.
  if (std::find(waiting.begin(), waiting.end(), idx) == waiting.end()) waiting.push_back(idx);
}

void MatchingEngine::stopResting(size_t idx) {
  auto it = resting_.find(orders_[idx].symbol);
  if (it == resting_.end()) return;
  it->second.erase(std::remove(it->second.begin(), it->second.end(), idx), it->second.end());
  // An empty list left behind would make restingSymbols name a symbol with nothing resting.
  if (it->second.empty()) resting_.erase(it);
}

// The order answers to its new ClOrdID from now on, and still to the old ones.
void MatchingEngine::takeClOrdID(size_t idx, const std::string& clOrdID) {
  orders_[idx].clOrdID = clOrdID;
  // Keys include the owner, so two sessions can use the same ClOrdID. Earlier keys are not
  // removed: after A is replaced by B, a cancel naming either one finds the order.
  byClOrdID_[std::make_pair(orders_[idx].owner, clOrdID)] = idx;
}

long MatchingEngine::find(const std::string& owner, const std::string& clOrdID) const {
  auto it = byClOrdID_.find(std::make_pair(owner, clOrdID));
  return it == byClOrdID_.end() ? -1 : static_cast<long>(it->second);
}

long MatchingEngine::findOpen(const std::string& owner, const std::string& clOrdID,
                              const std::string& origClOrdID, const std::string& symbol,
                              const std::string& side, const char* responseTo, OrderAnswer& out) {
  // Looked up before the checks so that each refusal can carry the order's ID and status if the
  // order exists, even when the fault lies in the new ClOrdID.
  const long idx = find(owner, origClOrdID);
  auto refuse = [&](const char* reason, const std::string& text) {
    CancelReject c;
    c.orderID = idx >= 0 ? orders_[idx].orderID : "NONE";
    c.clOrdID = clOrdID;
    c.origClOrdID = origClOrdID;
    c.ordStatus = idx >= 0 ? orders_[idx].status : kRejected;
    c.responseTo = responseTo;
    c.reason = reason;
    c.text = text;
    out.rejects.push_back(c);
    return -1L;
  };
  if (clOrdID.empty()) return refuse("99", "Missing ClOrdID");
  // A refused request does not register its ClOrdID, so the client may send that one again; one
  // that was accepted is taken for good.
  if (find(owner, clOrdID) >= 0) return refuse("6", "Duplicate ClOrdID: " + clOrdID);
  if (idx < 0) return refuse("1", "Unknown order: " + origClOrdID);
  const Order& o = orders_[idx];
  // An order that has reached a final status stays findable, so a cancel that crosses with a fill
  // is told "Too late: order A is filled" and not that the order is unknown.
  if (o.status != kResting)
    return refuse("0", "Too late: order " + origClOrdID + " is " + statusWord(o.status));
  if (o.symbol != symbol || o.side != side)
    return refuse("99", "Symbol or side does not match order " + origClOrdID);
  return idx;
}

OrderAnswer MatchingEngine::cancel(const std::string& owner, const CancelRequest& req) {
  OrderAnswer out;
  const long idx = findOpen(owner, req.clOrdID, req.origClOrdID, req.symbol, req.side, "1", out);
  if (idx < 0) return out;
  Order& o = orders_[idx];
  o.status = kCanceled;
  o.text.clear();
  // Taken before the report is built, so that the report shows the cancel's own ClOrdID, with the
  // one it named in origClOrdID.
  takeClOrdID(idx, req.clOrdID);
  stopResting(idx);
  ExecReport r = report(o, "4", clock_());
  r.origClOrdID = req.origClOrdID;
  out.reports.push_back(r);
  return out;
}

OrderAnswer MatchingEngine::replace(const std::string& owner, const OrderRequest& req) {
  OrderAnswer out;
  const long idx = findOpen(owner, req.clOrdID, req.origClOrdID, req.symbol, req.side, "2", out);
  if (idx < 0) return out;
  Order& o = orders_[idx];
  // Checked before anything changes: a refused replace leaves the order resting on its old terms
  // and under its old ClOrdID. The reject carries reason 99 whatever the problem, with the detail
  // in its text.
  const Problem problem = checkTerms(req);
  if (!problem.text.empty()) {
    out.rejects.push_back(
        CancelReject{o.orderID, req.clOrdID, req.origClOrdID, o.status, "2", "99", problem.text});
    return out;
  }
  takeClOrdID(idx, req.clOrdID);
  applyTerms(o, req);
  ExecReport r = report(o, "5", clock_());
  r.origClOrdID = req.origClOrdID;
  out.reports.push_back(r);
  // New terms may be marketable at once, so the order is matched again after the 150=5 report.
  // Raising a buy limit from 1.0990 to 1.1005 with the ask at 1.1000 gives a replace report and
  // then a fill at 1.1000.
  matchOrRest(static_cast<size_t>(idx), out.reports);
  return out;
}

ExecReport MatchingEngine::status(const std::string& owner, const StatusRequest& req) {
  long idx = find(owner, req.clOrdID);
  // The scan by OrderID runs only when the ClOrdID finds nothing, and stops at the first match.
  // The owner is compared here because OrderIDs are not keyed by session.
  for (size_t i = 0; idx < 0 && !req.orderID.empty() && i < orders_.size(); ++i)
    if (orders_[i].owner == owner && orders_[i].orderID == req.orderID) idx = static_cast<long>(i);
  if (idx >= 0) {
    ExecReport r = report(orders_[idx], "I", clock_());
    r.text = orders_[idx].text;
    return r;
  }
  ExecReport r;
  r.orderID = req.orderID.empty() ? "NONE" : req.orderID;
  r.clOrdID = req.clOrdID;
  r.execID = nextID('E');
  r.execType = "I";
  r.ordStatus = kRejected;
  r.symbol = req.symbol;
  r.side = req.side;
  // There is no order to take quantities from, so these fields are filled with zeros to keep the
  // report complete.
  r.orderQty = r.cumQty = r.leavesQty = r.avgPx = "0";
  r.text = "Unknown order: " + req.clOrdID;
  r.transactTime = utcText(clock_(), true);
  return r;
}

PositionAnswer MatchingEngine::positions(const std::string& owner, const PositionRequest& req) {
  PositionAnswer out;
  PositionAck& ack = out.ack;
  ack.posMaintRptID = nextID('P');
  ack.posReqID = req.posReqID;
  ack.account = req.account;
  ack.accountType = req.accountType;
  ack.posReqStatus = "0";
  ack.totalNumPosReports = "0";
  if (req.posReqType != "0") {
    ack.posReqResult = "4";
    ack.posReqStatus = "2";
    ack.text = "Only PosReqType 0 (positions) is supported";
    return out;
  }
  struct Net {
    double bought = 0, sold = 0, boughtCost = 0, soldCost = 0;
  };
  std::map<std::string, Net> bySymbol;
  // Positions are summed from the fills of the run for this owner and account, not stored, so
  // orders that never traded do not count.
  for (const Fill& f : fills_) {
    const Order& o = orders_[f.order];
    if (o.owner != owner || o.account != req.account) continue;
    Net& n = bySymbol[o.symbol];
    (isBuy(o.side) ? n.bought : n.sold) += f.qty;
    (isBuy(o.side) ? n.boughtCost : n.soldCost) += f.qty * f.px;
  }
  if (bySymbol.empty()) {
    ack.posReqResult = "2";
    ack.text = "No positions for account " + req.account;
    return out;
  }
  ack.posReqResult = "0";
  ack.totalNumPosReports = std::to_string(bySymbol.size());
  const std::string date =
      req.clearingBusinessDate.empty() ? utcText(clock_(), false) : req.clearingBusinessDate;
  for (const auto& entry : bySymbol) {
    const Net& n = entry.second;
    double net = n.bought - n.sold;
    // Sums of doubles can leave a tiny remainder where buys and sells cancel out; it is treated as
    // flat. A flat symbol still gets a report, with zero quantities and price.
    if (std::fabs(net) < 1e-9) net = 0;
    // The entry price is the average of the trades on the side still held.
    const double entryPx = net > 0 ? n.boughtCost / n.bought : net < 0 ? n.soldCost / n.sold : 0;
    PositionReport p;
    p.posMaintRptID = nextID('P');
    p.posReqID = req.posReqID;
    p.totalNumPosReports = ack.totalNumPosReports;
    p.posReqResult = "0";
    p.clearingBusinessDate = date;
    p.account = req.account;
    p.accountType = req.accountType;
    p.symbol = entry.first;
    p.longQty = formatDecimal(net > 0 ? net : 0);
    p.shortQty = formatDecimal(net < 0 ? -net : 0);
    p.settlPrice = p.priorSettlPrice = formatDecimal(entryPx);
    out.reports.push_back(p);
  }
  return out;
}

TradeAnswer MatchingEngine::trades(const std::string& owner, const TradeRequest& req) {
  TradeAnswer out;
  TradeAck& ack = out.ack;
  ack.tradeRequestID = req.tradeRequestID;
  ack.tradeRequestType = req.tradeRequestType;
  ack.subscriptionRequestType = req.subscriptionRequestType;
  ack.totNumTradeReports = "0";
  if (req.tradeRequestType != "0") {
    ack.result = "8";
    ack.status = "2";
    ack.text = "Only TradeRequestType 0 (all trades) is supported";
    return out;
  }
  if (!req.subscriptionRequestType.empty() && req.subscriptionRequestType != "0") {
    ack.result = "99";
    ack.status = "2";
    ack.text = "Only snapshots (SubscriptionRequestType 0) are supported";
    return out;
  }
  // Fills are appended as they happen, so trades are reported in the order they took place. Each
  // request gives them new TradeReportIDs, while the ExecID stays the same and ties a trade to its
  // fill report.
  for (const Fill& f : fills_) {
    const Order& o = orders_[f.order];
    if (o.owner != owner) continue;
    TradeReport t;
    t.tradeReportID = nextID('T');
    t.tradeRequestID = req.tradeRequestID;
    t.execID = f.execID;
    t.symbol = o.symbol;
    t.lastQty = f.qtyText;
    t.lastPx = f.pxText;
    t.tradeDate = utcText(f.when, false);
    t.transactTime = utcText(f.when, true);
    t.side = o.side;
    t.orderID = o.orderID;
    t.clOrdID = o.clOrdID;  // a filled order's ClOrdID changes no more
    t.account = o.account;
    out.reports.push_back(t);
  }
  ack.result = "0";
  ack.status = "0";
  ack.totNumTradeReports = std::to_string(out.reports.size());
  // The total is known only after the loop, so it is written into the reports in a second pass.
  // With no trades the request still succeeds, with a total of 0 and no reports.
  for (TradeReport& t : out.reports) t.totNumTradeReports = ack.totNumTradeReports;
  return out;
}

SecurityList MatchingEngine::securities(const SecurityRequest& req) {
  SecurityList out;
  out.securityReqID = req.securityReqID;
  out.securityResponseID = nextID('S');
  out.result = "0";
  // The list holds the symbols quoted so far, in name order. Before the first quote it is empty,
  // and the result is still "0".
  if (req.requestType == "4") {
    for (const auto& entry : quotes_)
      out.securities.push_back(SecurityEntry{entry.first, quoteCurrency(entry.first)});
  } else if (req.requestType == "0" && quotes_.count(req.symbol) > 0) {
    out.securities.push_back(SecurityEntry{req.symbol, quoteCurrency(req.symbol)});
  } else if (req.requestType == "0") {
    out.result = "2";
    out.text = "Unknown symbol: " + req.symbol;
  } else {
    out.result = "1";
    out.text = "Only SecurityListRequestType 0 (one symbol) and 4 (all securities) are supported";
  }
  return out;
}

}  // namespace lpsim
