#include "cmd/fix_order/options.h"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "fix/app/requests.h"
#include "fix/base/fail.h"
#include "fix/config.h"

namespace fix {
namespace {

// The longest --timeout: a day is more than any order needs to be answered.
constexpr double kMaxTimeoutSeconds = 86400;

// A decimal number above 0 that is finite, written as a whole (no blanks,
// no sign, no trailing text).
std::optional<double> positiveNumber(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// A symbol or account goes into a FIX field as it is; the gateway's own
// check says what it may not hold.
Result<std::string> fieldValue(std::string_view option, std::string_view text) {
  if (text.empty()) return fail("{} needs a value", option);
  if (auto ok = checkFieldText(option.substr(2), text); !ok) {
    return fail("{}: {}", option, ok.error());
  }
  return std::string(text);
}

Result<void> apply(std::string_view option, std::string_view value, OrderCommand& c) {
  if (option == "--session") {
    if (!isValidSessionID(value)) {
      return fail("--session must be a session ID (1 to 64 of A-Z a-z 0-9 _ . -), not {:?}", value);
    }
    c.session = value;
  } else if (option == "--side") {
    static const std::map<std::string_view, Side> sides{{"buy", Side::kBuy}, {"sell", Side::kSell}};
    const auto it = sides.find(value);
    if (it == sides.end()) return fail("--side must be buy or sell, not {:?}", value);
    c.order.side = it->second;
  } else if (option == "--qty" || option == "--price") {
    const auto number = positiveNumber(value);
    if (!number) return fail("{} must be a number above 0, not {:?}", option, value);
    if (option == "--qty") {
      c.order.Quantity = *number;
    } else {
      c.order.Price = *number;
    }
  } else if (option == "--symbol" || option == "--account") {
    auto text = fieldValue(option, value);
    if (!text) return fail(text.error());
    (option == "--symbol" ? c.order.Symbol : c.order.Account) = std::move(*text);
  } else if (option == "--tif") {
    static const std::map<std::string_view, TimeInForce> tifs{
        {"day", TimeInForce::kDay},
        {"gtc", TimeInForce::kGoodTillCancel},
        {"ioc", TimeInForce::kImmediateOrCancel},
        {"fok", TimeInForce::kFillOrKill}};
    const auto it = tifs.find(value);
    if (it == tifs.end()) return fail("--tif must be day, gtc, ioc or fok, not {:?}", value);
    c.order.TIF = it->second;
  } else if (option == "--timeout") {
    const auto seconds = positiveNumber(value);
    if (!seconds || *seconds > kMaxTimeoutSeconds) {
      return fail("--timeout must be a number of seconds above 0 and at most {}, not {:?}",
                  kMaxTimeoutSeconds, value);
    }
    c.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*seconds));
    c.timeoutText = value;
  }
  return {};
}

}  // namespace

Result<CommandLine> parseOrderArgs(std::span<const char* const> args) {
  static const std::set<std::string_view> withValue{
      "--session", "--side", "--qty", "--symbol", "--price", "--tif", "--account", "--timeout"};
  CommandLine out;
  std::set<std::string_view> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    // "--qty=5" and "--qty 5" are the same.
    const size_t eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    const std::string_view option = arg.substr(0, eq);
    if (!withValue.contains(option)) {
      if (!arg.starts_with("-")) return fail("unexpected argument {:?}", arg);
      return fail("unknown option {:?}", option);
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail("{} needs a value", option);
    }
    if (!given.insert(option).second) return fail("{} is given twice", option);
    if (auto ok = apply(option, value, out.command); !ok) return fail(ok.error());
  }
  if (out.help) return out;
  for (const std::string_view required : {"--side", "--qty", "--symbol"}) {
    if (!given.contains(required)) return fail("{} is required", required);
  }
  return out;
}

std::string orderUsage() {
  return R"(Usage: fix_order [--session ID] --side buy|sell --qty N --symbol SYM [--price P]
                 [--tif day|gtc|ioc|fok] [--account A] [--timeout SECONDS]

Sends one order on a FIX session and follows it until it is final: connects the
session, waits for the logon, sends a NewOrderSingle, prints each execution report
of the order on standard output, and logs out once the order is filled, rejected,
canceled or expired.

  --session ID        the session to trade on (default RUZU1)
  --side buy|sell     buy or sell
  --qty N             the quantity, a number above 0
  --symbol SYM        the instrument, as the counterparty names it (EURUSD)
  --price P           a limit order at this price (above 0); without it, a market order
  --tif T             time in force: day (default), gtc, ioc or fok
  --account A         the account (default: the session's trading account)
  --timeout SECONDS   give up after this long, connect and logon included (default 30)
  --help              this text

Every argument is checked before anything connects. The sessions and the store
directory come from the environment, as for test_security_list (RUZU_HOST,
RUZU_PORT, RUZU_USE_PROXY, FIX_STORE_DIR, ...), or from the sessions file that
FIX_SESSIONS_FILE names.

Standard output gets one line per execution report of the order (of its ClOrdID
and of any ClOrdID it gets later), fields in this order:
  ClOrdID= OrigClOrdID= OrderID= ExecType= OrdStatus= Symbol= OrderQty= CumQty=
  LeavesQty= LastQty= LastPx= AvgPx= Text=
Standard error gets the gateway's log and the outcome.

Exit status:
  0  the order was filled
  2  the order was rejected, canceled or expired
  1  a bad argument or configuration, a failed connect or logon, the order not
     sent, the session lost, or the time-out (the order may then still be open)
)";
}

}  // namespace fix
