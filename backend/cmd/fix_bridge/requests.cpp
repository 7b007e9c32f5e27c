/*
 * Turns the JSON body of a request into a typed Request, and builds the subjects and replies
 * around it. The table in ops() drives it: parseRequest checks a body's keys, kinds and sizes
 * against the op's row before it reads the values, so the later code takes required fields without
 * testing for them, and requestOps lists the same rows. The spelling maps for time in force and
 * order type serve both ways, for reading in parseRequest and for writing in orderFields. Failures
 * travel as the text of a Result; errorReply carries such a text together with a retry flag, which
 * retryable can work out from the error.
 */
#include "cmd/fix_bridge/requests.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cmd/fix_bridge/jetstream_store.h"
#include "cmd/fix_bridge/subjects.h"
#include "fix/base/fail.h"
#include "fix/base/text.h"

namespace fix::bridge {
namespace {

// The kind decides which check and limit parseRequest applies: a string is bounded by
// kMaxTextField bytes, a number by kMaxAmount, and an array is left to extraFields, which checks
// its entries.
enum class Type { kText, kNumber, kFields };

// One key an op's body may hold. The name hides fix::Field in this namespace, which is why tag and
// value pairs are spelled fix::Field below.
struct Field {
  const char* name;
  Type type;
  bool required;
};

// Every op and the fields its body may hold.
const std::map<std::string_view, std::vector<Field>>& ops() {
  static const auto table = [] {
    // What an order and a replace may say beyond quantity and price.
    const std::vector<Field> terms{
        {"stop_px", Type::kNumber, false},   {"expire_time", Type::kText, false},
        {"expire_date", Type::kText, false}, {"min_qty", Type::kNumber, false},
        {"max_floor", Type::kNumber, false}, {"exec_inst", Type::kText, false},
        {"fields", Type::kFields, false}};
    // Takes its first list by value, so the shared terms are appended to a copy and both "order"
    // and "replace" can use them.
    auto with = [](std::vector<Field> own, const std::vector<Field>& more) {
      own.insert(own.end(), more.begin(), more.end());
      return own;
    };
    const Field fields{"fields", Type::kFields, false};
    return std::map<std::string_view, std::vector<Field>>{
        {"order", with({{"side", Type::kText, true},
                        {"qty", Type::kNumber, true},
                        {"symbol", Type::kText, true},
                        {"price", Type::kNumber, false},
                        {"tif", Type::kText, false},
                        {"account", Type::kText, false},
                        {"clordid", Type::kText, false},
                        {"type", Type::kText, false},
                        {"ex_destination", Type::kText, false},
                        {"currency", Type::kText, false},
                        {"security_id", Type::kText, false},
                        {"security_id_source", Type::kText, false}},
                       terms)},
        {"cancel", {{"orig_clordid", Type::kText, true}, {"clordid", Type::kText, false}, fields}},
        {"replace", with({{"orig_clordid", Type::kText, true},
                          {"qty", Type::kNumber, true},
                          {"price", Type::kNumber, false},
                          {"tif", Type::kText, false},
                          {"clordid", Type::kText, false}},
                         terms)},
        {"status", {{"clordid", Type::kText, true}, fields}},
        {"positions", {{"account", Type::kText, false}, fields}},
        {"trades", {fields}},
        {"seclist", {fields}},
        {"subscribe", {{"symbol", Type::kText, true}, fields}},
        {"unsubscribe", {{"symbol", Type::kText, true}, fields}},
        {"send", {{"msg_type", Type::kText, true}, fields}},
    };
  }();
  return table;
}

const std::map<std::string, TimeInForce>& timesInForce() {
  static const std::map<std::string, TimeInForce> tifs{{"day", TimeInForce::kDay},
                                                       {"gtc", TimeInForce::kGoodTillCancel},
                                                       {"ioc", TimeInForce::kImmediateOrCancel},
                                                       {"fok", TimeInForce::kFillOrKill},
                                                       {"gtd", TimeInForce::kGoodTillDate}};
  return tifs;
}

// The match is exact, case included: "day" is found, "DAY" is refused.
Result<TimeInForce> timeInForce(const std::string& text) {
  const auto it = timesInForce().find(text);
  if (it == timesInForce().end()) {
    return fail("tif must be day, gtc, ioc, fok or gtd, not {:?}", text);
  }
  return it->second;
}

// The spellings of the payloads' ordType.
const std::map<std::string, OrdType>& ordTypes() {
  static const std::map<std::string, OrdType> types{{"market", OrdType::kMarket},
                                                    {"limit", OrdType::kLimit},
                                                    {"stop", OrdType::kStop},
                                                    {"stop_limit", OrdType::kStopLimit}};
  return types;
}

// Searches a spelling map backwards, by value. The pointer leads into the map, so the map must
// outlive it, as the static ones here do; null means the value has no spelling.
template <typename T>
const std::string* nameOf(const std::map<std::string, T>& names, T value) {
  for (const auto& [name, v] : names) {
    if (v == value) return &name;
  }
  return nullptr;
}

// "fields": [{"tag": 5001, "value": "X"}, ...]. The session's own tags
// and bad values are the library's to refuse, in its words.
Result<std::vector<fix::Field>> extraFields(const nlohmann::json& list) {
  // Counted before an entry is read, so an overlong list costs no further work.
  if (list.size() > kMaxFields) {
    return fail("fields: {} given, at most {}", list.size(), kMaxFields);
  }
  constexpr std::string_view kForm = R"(a field is {"tag": N, "value": "..."})";
  std::vector<fix::Field> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& f = list[i];
    if (f.is_string()) return fail("fields[{}]: {}, not a \"tag=value\" string", i, kForm);
    if (!f.is_object()) return fail("fields[{}]: {}", i, kForm);
    for (const auto& [key, value] : f.items()) {
      // An unknown key is an error rather than ignored, so a misspelling is reported by its index
      // and name.
      if (key != "tag" && key != "value") return fail("fields[{}]: unknown key {:?}", i, key);
    }
    // The test is on how the number is written: 5001 passes, while 5001.0 is parsed as a float and
    // refused.
    if (!f.contains("tag") || !f["tag"].is_number_integer()) {
      return fail("fields[{}]: tag must be a whole number", i);
    }
    // Compared as JSON numbers: one past int64 would wrap in a cast.
    const nlohmann::json& tagValue = f["tag"];
    if (tagValue < 1 || tagValue > std::numeric_limits<int>::max()) {
      return fail("fields[{}]: tag {} is not a positive number", i, tagValue.dump());
    }
    // The range check above makes this read, and the narrowing to int below, lossless.
    const auto tag = tagValue.get<int64_t>();
    if (!f.contains("value") || !f["value"].is_string()) {
      return fail("fields[{}]: value must be a string", i);
    }
    const auto& value = f["value"].get_ref<const std::string&>();
    if (value.size() > kMaxTextField) {
      return fail("fields[{}]: value is too long: {} bytes, at most {}", i, value.size(),
                  kMaxTextField);
    }
    out.push_back(fix::Field{.Tag = static_cast<int>(tag), .Value = value});
  }
  return out;
}

// The reverse of extraFields. Starting from array() makes an empty list come out as [] and not
// null; each braced pair of pairs becomes an object with the keys tag and value.
nlohmann::json fieldsJSON(const std::vector<fix::Field>& fields) {
  nlohmann::json list = nlohmann::json::array();
  for (const fix::Field& f : fields) list.push_back({{"tag", f.Tag}, {"value", f.Value}});
  return list;
}

// RFC 3339: 2027-01-04T16:00:00Z, with a fraction of a second and an
// offset (+01:00) if wanted.
Result<Time> rfc3339(const std::string& text) {
  auto bad = [&] {
    return fail("expire_time must be an RFC 3339 time (2027-01-04T16:00:00Z), not {:?}", text);
  };
  size_t at = 0;
  // Reads exactly `width` digits at `at`. The position moves only on success, and the length is
  // tested first, so a short text fails without reading past its end.
  auto number = [&](size_t width, int& out) {
    if (at + width > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += width;
    return true;
  };
  // Takes one character out of a set, not a whole word: "Tt" accepts either letter. When it fails
  // nothing is consumed, so another form can be tried at the same place.
  auto literal = [&](std::string_view one_of) {
    if (at >= text.size() || one_of.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!number(4, y) || !literal("-") || !number(2, mo) || !literal("-") || !number(2, d) ||
      !literal("Tt") || !number(2, h) || !literal(":") || !number(2, mi) || !literal(":") ||
      !number(2, sec)) {
    return bad();
  }
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000, a quarter of a second. Digits past the ninth are read but dropped,
    // so the fraction is cut off, not rounded.
    int64_t scale = 100000000;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits++ < 9) fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (digits == 0) return bad();
  }
  std::chrono::minutes offset{0};
  // Without a Z the position still stands on the same character, which must then be the sign of an
  // offset.
  if (!literal("Zz")) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return bad();
    const bool west = text[at++] == '-';
    int oh = 0, om = 0;
    if (!number(2, oh) || !literal(":") || !number(2, om) || oh > 23 || om > 59) return bad();
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 16:00:00+01:00 becomes 15:00 UTC, and 16:00:00-05:00 becomes 21:00 UTC.
    offset = std::chrono::minutes(oh * 60 + om) * (west ? -1 : 1);
  }
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                         std::chrono::day(d)};
  // The ranges are checked once the whole text is read. This refuses trailing characters, days
  // that do not exist such as 2027-02-29, and hour 24. Second 60 is let through for a leap second
  // and rolls over: 23:59:60 becomes midnight of the next day.
  if (at != text.size() || !date.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec) + fraction - offset;
}

// Finds a key given twice in one object, at any depth. nlohmann keeps the
// last silently, so the text is read once more for its keys alone.
class DuplicateKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string duplicate;

  // Compares only with the keys of the innermost open object, so "tag" in each entry of "fields"
  // is no duplicate. Returning false stops the reading at the first repeat.
  bool key(string_t& k) override {
    if (!objects_.empty() && !objects_.back().insert(k).second && duplicate.empty()) duplicate = k;
    return duplicate.empty();
  }
  bool start_object(std::size_t) override {
    objects_.emplace_back();
    return true;
  }
  bool end_object() override {
    // Drops the inner object's keys, so that the keys after it are compared with those of the
    // enclosing object again.
    objects_.pop_back();
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One set of keys for each object still open, the innermost last.
  std::vector<std::set<std::string>> objects_;
};

}  // namespace

// The checks run from the op to the body as a whole, then to each key given, then to the required
// ones, and the first failure is the answer. The reads further down rely on them:
// get<std::string>() and get<double>() would throw on a value of another kind.
Result<Request> parseRequest(std::string_view op, std::string_view body) {
  const auto known = ops().find(op);
  if (known == ops().end()) return fail("unknown op {:?}", op);
  // An empty body stands for {}: "trades" works without one, while "status" is then refused for
  // its missing clordid. With exceptions off, malformed text gives a discarded value instead of a
  // throw.
  nlohmann::json j = body.empty()
                         ? nlohmann::json::object()
                         : nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("malformed JSON");
  if (!j.is_object()) return fail("the request must be a JSON object");
  // The second reading comes after the first has shown the text to be well formed, so it stops
  // early only for a repeated key. An empty body has no text to read.
  if (!body.empty()) {
    DuplicateKeys keys;
    nlohmann::json::sax_parse(body, &keys);
    if (!keys.duplicate.empty()) return fail("field {:?} is given twice", keys.duplicate);
  }
  for (const auto& [key, value] : j.items()) {
    // A key outside the op's row is refused, not skipped: an order with "prce" would otherwise go
    // on without the price its sender meant.
    const auto field = std::find_if(known->second.begin(), known->second.end(),
                                    [&](const Field& f) { return key == f.name; });
    if (field == known->second.end()) return fail("unknown field {:?} for {}", key, op);
    // A JSON null is none of the three kinds, so "price": null is refused and does not count as a
    // price left out.
    const bool ok = field->type == Type::kText     ? value.is_string()
                    : field->type == Type::kNumber ? value.is_number()
                                                   : value.is_array();
    if (!ok) {
      return fail("{} must be {}", key,
                  field->type == Type::kText     ? "a string"
                  : field->type == Type::kNumber ? "a number"
                                                 : R"(an array of {"tag": N, "value": "..."})");
    }
    if (field->type == Type::kNumber && !std::isfinite(value.get<double>())) {
      return fail("{} must be a finite number", key);
    }
    // The bound is on the magnitude, so negative numbers are held to it as well.
    if (field->type == Type::kNumber && std::fabs(value.get<double>()) > kMaxAmount) {
      return fail("{} is too large: at most {:.0f}", key, kMaxAmount);
    }
    if (field->type == Type::kText && value.get_ref<const std::string&>().size() > kMaxTextField) {
      return fail("{} is too long: {} bytes, at most {}", key,
                  value.get_ref<const std::string&>().size(), kMaxTextField);
    }
  }
  // Required means that the key is present; its kind was checked in the loop above.
  for (const Field& f : known->second) {
    if (f.required && !j.contains(f.name)) return fail("missing field {:?}", f.name);
  }
  // Gives "" for an absent key, so for the fields read through it an absent key and an empty
  // string come to the same.
  auto text = [&](const char* k) {
    return j.contains(k) ? j[k].get<std::string>() : std::string();
  };

  std::optional<TimeInForce> tif;
  if (j.contains("tif")) {
    auto t = timeInForce(text("tif"));
    if (!t) return fail(t.error());
    tif = *t;
  }
  // Keeps an absent number apart from zero: "stop_px": 0 gives an optional holding 0, no "stop_px"
  // gives an empty one.
  auto amount = [&](const char* k) {
    return j.contains(k) ? std::optional<double>(j[k].get<double>()) : std::nullopt;
  };
  std::optional<Time> expireTime;
  if (j.contains("expire_time")) {
    auto t = rfc3339(text("expire_time"));
    if (!t) return fail(t.error());
    expireTime = *t;
  }

  Request r;
  r.op = op;
  // Read for every op, before the branches: the order and replace branches copy the result into
  // their own structures as well.
  if (j.contains("fields")) {
    auto f = extraFields(j["fields"]);
    if (!f) return fail(f.error());
    r.fields = std::move(*f);
  }
  if (op == "order") {
    const std::string side = text("side");
    if (side != "buy" && side != "sell") return fail("side must be buy or sell, not {:?}", side);
    r.order.side = side == "buy" ? Side::kBuy : Side::kSell;
    r.order.Quantity = j["qty"].get<double>();
    r.order.Symbol = text("symbol");
    r.order.Price = amount("price");
    // A new order without a tif is a day order; a replace below passes the absence on instead.
    r.order.TIF = tif.value_or(TimeInForce::kDay);
    r.order.Account = text("account");
    r.order.ClOrdID = text("clordid");
    // Without "type" the order's Type is left untouched, so nothing is chosen here from the prices
    // given.
    if (j.contains("type")) {
      const auto t = ordTypes().find(text("type"));
      if (t == ordTypes().end()) {
        return fail("type must be market, limit, stop or stop_limit, not {:?}", text("type"));
      }
      r.order.Type = t->second;
    }
    r.order.StopPx = amount("stop_px");
    r.order.ExpireTime = expireTime;
    r.order.ExpireDate = text("expire_date");
    r.order.MinQty = amount("min_qty");
    r.order.MaxFloor = amount("max_floor");
    r.order.ExecInst = text("exec_inst");
    r.order.ExDestination = text("ex_destination");
    r.order.Currency = text("currency");
    r.order.SecurityID = text("security_id");
    r.order.SecurityIDSource = text("security_id_source");
    r.order.Fields = r.fields;
  } else if (op == "replace") {
    r.origClOrdID = text("orig_clordid");
    r.change.Quantity = j["qty"].get<double>();
    r.change.Price = amount("price");
    // Stays empty when the request names no tif, so that a change left out can be told from one to
    // "day".
    r.change.TIF = tif;
    r.change.ClOrdID = text("clordid");
    r.change.StopPx = amount("stop_px");
    r.change.ExpireTime = expireTime;
    r.change.ExpireDate = text("expire_date");
    r.change.MinQty = amount("min_qty");
    r.change.MaxFloor = amount("max_floor");
    // Set only when the key is there, unlike the texts around it: an empty string given is
    // assigned, and an absent key leaves the member as it was.
    if (j.contains("exec_inst")) r.change.ExecInst = text("exec_inst");
    r.change.Fields = r.fields;
  } else {
    // The remaining ops share these members. A key that is not in the op's row was refused above,
    // so it reads as "" here: "subscribe" fills symbol and leaves the other four empty.
    r.origClOrdID = text("orig_clordid");
    r.clOrdID = text("clordid");
    r.symbol = text("symbol");
    r.account = text("account");
    r.msgType = text("msg_type");
  }
  return r;
}

// The reverse of parseRequest's order branch, under the same key names. Optional values are
// written only when set, and ClOrdID is not written at all.
nlohmann::json orderFields(const NewOrder& order) {
  nlohmann::json j{{"side", order.side == Side::kBuy ? "buy" : "sell"},
                   {"qty", order.Quantity},
                   {"symbol", order.Symbol}};
  if (order.Price) j["price"] = *order.Price;
  // A time in force without a spelling in the map is left out.
  if (const auto* tif = nameOf(timesInForce(), order.TIF)) j["tif"] = *tif;
  if (!order.Account.empty()) j["account"] = order.Account;
  if (order.Type) j["type"] = *nameOf(ordTypes(), *order.Type);
  // Tested for presence and not for value, so a quantity or price of 0 is still written.
  for (const auto& [key, v] : {std::pair{"stop_px", order.StopPx},
                               {"min_qty", order.MinQty},
                               {"max_floor", order.MaxFloor}}) {
    if (v) j[key] = *v;
  }
  if (order.ExpireTime) j["expire_time"] = formatRFC3339(*order.ExpireTime);
  // The pairs hold pointers to spare copying the strings; they point into `order`, which outlives
  // the loop.
  for (const auto& [key, v] : {std::pair{"expire_date", &order.ExpireDate},
                               {"exec_inst", &order.ExecInst},
                               {"ex_destination", &order.ExDestination},
                               {"currency", &order.Currency},
                               {"security_id", &order.SecurityID},
                               {"security_id_source", &order.SecurityIDSource}}) {
    if (!v->empty()) j[key] = *v;
  }
  if (!order.Fields.empty()) j["fields"] = fieldsJSON(order.Fields);
  return j;
}

// Gives a reason when the report does not show that the counterparty has the order, else nullopt.
// No report at all is one such case. A rejection is the other, but only without a real order ID:
// REJECTED with "NONE" gives a reason, REJECTED with "A17" gives nullopt, since the ID shows that
// the order is known there.
std::optional<std::string> whyNotSent(const nlohmann::json* report, std::chrono::seconds waited) {
  if (report == nullptr || !report->is_object()) {
    return fmt::format("the counterparty did not report it within {}s", waited.count());
  }
  const std::string orderID = report->value("orderID", "");
  if (report->value("ordStatus", "") == "REJECTED" && (orderID.empty() || orderID == "NONE")) {
    return fmt::format("the counterparty does not know it ({})", report->value("text", ""));
  }
  return std::nullopt;
}

// Taken from the keys of ops(), so an op added to the table appears here by itself, in
// alphabetical order. The views point at string literals and stay valid.
const std::vector<std::string_view>& requestOps() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, fields] : ops()) out.push_back(name);
    return out;
  }();
  return names;
}

// The session ID is escaped to stay a single token, since NATS splits subjects at each '.'; the op
// is put in as given.
std::string requestSubject(const std::string& sessionID, std::string_view op) {
  return fmt::format("fix.req.{}.{}", escapeToken(sessionID), op);
}

std::string okReply(const std::string& id) {
  return dumpJSON(nlohmann::json{{"ok", true}, {"id", id}});
}

// The number is given twice, as text under the "id" that okReply also uses and as a number: 42
// becomes "id":"42" and "msgSeqNum":42.
std::string sentReply(int64_t msgSeqNum) {
  return dumpJSON(
      nlohmann::json{{"ok", true}, {"id", std::to_string(msgSeqNum)}, {"msgSeqNum", msgSeqNum}});
}

std::string errorReply(const std::string& error, bool retry) {
  return dumpJSON(nlohmann::json{{"ok", false}, {"error", error}, {"retry", retry}});
}

// Errors are told apart by their text, so the wording is part of the contract: rewording one of
// these messages where it is made turns its answer to false. Whatever matches nothing here, such
// as an unknown op, is not to be retried.
bool retryable(const Error& error) {
  const std::string& m = error.message();
  return m.starts_with("session not logged in") || m.starts_with("connection not available") ||
         m.starts_with("throttled: ") || m.find(kStoreUnavailable) != std::string::npos ||
         refusedByStore(m);
}

}  // namespace fix::bridge
