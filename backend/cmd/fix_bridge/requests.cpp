#include "cmd/fix_bridge/requests.h"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cmd/fix_bridge/subjects.h"
#include "fix/base/fail.h"

namespace fix::bridge {
namespace {

enum class Type { kText, kNumber };

struct Field {
  const char* name;
  Type type;
  bool required;
};

// Every op and the fields its body may hold.
const std::map<std::string_view, std::vector<Field>>& ops() {
  static const std::map<std::string_view, std::vector<Field>> table{
      {"order",
       {{"side", Type::kText, true},
        {"qty", Type::kNumber, true},
        {"symbol", Type::kText, true},
        {"price", Type::kNumber, false},
        {"tif", Type::kText, false},
        {"account", Type::kText, false},
        {"clordid", Type::kText, false}}},
      {"cancel", {{"orig_clordid", Type::kText, true}, {"clordid", Type::kText, false}}},
      {"replace",
       {{"orig_clordid", Type::kText, true},
        {"qty", Type::kNumber, true},
        {"price", Type::kNumber, false},
        {"tif", Type::kText, false},
        {"clordid", Type::kText, false}}},
      {"status", {{"clordid", Type::kText, true}}},
      {"positions", {{"account", Type::kText, false}}},
      {"trades", {}},
      {"seclist", {}},
      {"subscribe", {{"symbol", Type::kText, true}}},
      {"unsubscribe", {{"symbol", Type::kText, true}}},
  };
  return table;
}

const std::map<std::string, TimeInForce>& timesInForce() {
  static const std::map<std::string, TimeInForce> tifs{{"day", TimeInForce::kDay},
                                                       {"gtc", TimeInForce::kGoodTillCancel},
                                                       {"ioc", TimeInForce::kImmediateOrCancel},
                                                       {"fok", TimeInForce::kFillOrKill}};
  return tifs;
}

Result<TimeInForce> timeInForce(const std::string& text) {
  const auto it = timesInForce().find(text);
  if (it == timesInForce().end()) return fail("tif must be day, gtc, ioc or fok, not {:?}", text);
  return it->second;
}

// Finds a key given twice in one object, at any depth. nlohmann keeps the
// last silently, so the text is read once more for its keys alone.
class DuplicateKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string duplicate;

  bool key(string_t& k) override {
    if (!objects_.empty() && !objects_.back().insert(k).second && duplicate.empty()) duplicate = k;
    return duplicate.empty();
  }
  bool start_object(std::size_t) override {
    objects_.emplace_back();
    return true;
  }
  bool end_object() override {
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
  std::vector<std::set<std::string>> objects_;
};

}  // namespace

Result<Request> parseRequest(std::string_view op, std::string_view body) {
  const auto known = ops().find(op);
  if (known == ops().end()) return fail("unknown op {:?}", op);
  nlohmann::json j = body.empty()
                         ? nlohmann::json::object()
                         : nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("malformed JSON");
  if (!j.is_object()) return fail("the request must be a JSON object");
  if (!body.empty()) {
    DuplicateKeys keys;
    nlohmann::json::sax_parse(body, &keys);
    if (!keys.duplicate.empty()) return fail("field {:?} is given twice", keys.duplicate);
  }
  for (const auto& [key, value] : j.items()) {
    const auto field = std::find_if(known->second.begin(), known->second.end(),
                                    [&](const Field& f) { return key == f.name; });
    if (field == known->second.end()) return fail("unknown field {:?} for {}", key, op);
    const bool ok = field->type == Type::kText ? value.is_string() : value.is_number();
    if (!ok)
      return fail("{} must be {}", key, field->type == Type::kText ? "a string" : "a number");
    if (field->type == Type::kNumber && !std::isfinite(value.get<double>())) {
      return fail("{} must be a finite number", key);
    }
    if (field->type == Type::kNumber && std::fabs(value.get<double>()) > kMaxAmount) {
      return fail("{} is too large: at most {:.0f}", key, kMaxAmount);
    }
    if (field->type == Type::kText && value.get_ref<const std::string&>().size() > kMaxTextField) {
      return fail("{} is too long: {} bytes, at most {}", key,
                  value.get_ref<const std::string&>().size(), kMaxTextField);
    }
  }
  for (const Field& f : known->second) {
    if (f.required && !j.contains(f.name)) return fail("missing field {:?}", f.name);
  }
  auto text = [&](const char* k) {
    return j.contains(k) ? j[k].get<std::string>() : std::string();
  };

  std::optional<TimeInForce> tif;
  if (j.contains("tif")) {
    auto t = timeInForce(text("tif"));
    if (!t) return fail(t.error());
    tif = *t;
  }
  std::optional<double> price;
  if (j.contains("price")) price = j["price"].get<double>();

  Request r;
  r.op = op;
  if (op == "order") {
    const std::string side = text("side");
    if (side != "buy" && side != "sell") return fail("side must be buy or sell, not {:?}", side);
    r.order.side = side == "buy" ? Side::kBuy : Side::kSell;
    r.order.Quantity = j["qty"].get<double>();
    r.order.Symbol = text("symbol");
    r.order.Price = price;
    r.order.TIF = tif.value_or(TimeInForce::kDay);
    r.order.Account = text("account");
    r.order.ClOrdID = text("clordid");
  } else if (op == "replace") {
    r.origClOrdID = text("orig_clordid");
    r.change.Quantity = j["qty"].get<double>();
    r.change.Price = price;
    r.change.TIF = tif;
    r.change.ClOrdID = text("clordid");
  } else {
    r.origClOrdID = text("orig_clordid");
    r.clOrdID = text("clordid");
    r.symbol = text("symbol");
    r.account = text("account");
  }
  return r;
}

nlohmann::json orderFields(const NewOrder& order) {
  nlohmann::json j{{"side", order.side == Side::kBuy ? "buy" : "sell"},
                   {"qty", order.Quantity},
                   {"symbol", order.Symbol}};
  if (order.Price) j["price"] = *order.Price;
  for (const auto& [name, tif] : timesInForce()) {
    if (tif == order.TIF) j["tif"] = name;
  }
  if (!order.Account.empty()) j["account"] = order.Account;
  return j;
}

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

const std::vector<std::string_view>& requestOps() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, fields] : ops()) out.push_back(name);
    return out;
  }();
  return names;
}

std::string requestSubject(const std::string& sessionID, std::string_view op) {
  return fmt::format("fix.req.{}.{}", escapeToken(sessionID), op);
}

std::string okReply(const std::string& id) {
  return dumpJSON(nlohmann::json{{"ok", true}, {"id", id}});
}

std::string errorReply(const std::string& error, bool retry) {
  return dumpJSON(nlohmann::json{{"ok", false}, {"error", error}, {"retry", retry}});
}

bool retryable(const Error& error) {
  const std::string& m = error.message();
  return m.starts_with("session not logged in") || m.starts_with("connection not available") ||
         m.find(kStoreUnavailable) != std::string::npos;
}

}  // namespace fix::bridge
