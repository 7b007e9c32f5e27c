/*
 * Turns the arguments of fix_order into a checked OrderCommand, or into an error to print, before
 * anything connects. The table kValueOptions drives it: Grammar registers one CLI11 option per
 * row, the parser fills one string per row, and parseOrderArgs() hands these strings in table
 * order to apply(), which converts each and stores it in the command. Checks on a single value
 * come first, and checkOrder() then judges the order as a whole. A Grammar serves one parse or one
 * help text and is then dropped.
 */
#include "cmd/fix_order/options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/command_line.h"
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
  // The second test refuses trailing text: "10x" parses as 10 but stops at the x. A number too
  // large for a double comes back in ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf", "nan" and a leading minus, so these are turned away here.
  // Exponents pass: "1e3" is 1000.
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// A symbol or account goes into a FIX field as it is; the gateway's own
// check says what it may not hold.
Result<std::string> fieldValue(std::string_view option, std::string_view text) {
  if (text.empty()) return fail("{} needs a value", option);
  // The check gets the option's name without its two dashes, "account" for "--account", so
  // `option` must begin with them.
  if (auto ok = checkFieldText(option.substr(2), text); !ok) {
    return fail("{}: {}", option, ok.error());
  }
  return std::string(text);
}

// YYYYMMDD-HH:MM:SS with optional milliseconds (.sss), in UTC: FIX's
// UTCTimestamp, as ExpireTime takes it.
std::optional<std::chrono::system_clock::time_point> utcTimestamp(std::string_view text) {
  // 17 characters without milliseconds, 21 with them. Fixing the length first is what keeps the
  // reads at fixed offsets below inside the text.
  if (text.size() != 17 && text.size() != 21) return std::nullopt;
  int v[7] = {};
  // Offset and width of year, month, day, hours, minutes, seconds, millis.
  constexpr std::pair<size_t, size_t> kParts[] = {{0, 4},  {4, 2},  {6, 2}, {9, 2},
                                                  {12, 2}, {15, 2}, {18, 3}};
  // "20250131-14:30:05.250" fills v with 2025, 1, 31, 14, 30, 5 and 250.
  for (size_t i = 0; i < std::size(kParts); ++i) {
    const auto [at, n] = kParts[i];
    // In the 17-character form the milliseconds would start at 18, so the loop ends and v[6] stays
    // 0.
    if (at >= text.size()) break;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + n, v[i]);
    // Each part must be digits over its whole width: "1:" stops early and is refused. The sign
    // test is needed because from_chars would read "-5" as a number of the right width.
    if (ec != std::errc() || end != text.data() + at + n || text[at] == '-' || text[at] == '+') {
      return std::nullopt;
    }
  }
  // The digits are checked by now, and this checks what stands between them. Index 17 exists only
  // in the longer form, hence the length test before it.
  if (text[8] != '-' || text[11] != ':' || text[14] != ':' ||
      (text.size() == 21 && text[17] != '.')) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // The casts to unsigned are sound because signs were refused above. ok() knows the calendar, so
  // 20250230 fails.
  const year_month_day date{year(v[0]), month(static_cast<unsigned>(v[1])),
                            day(static_cast<unsigned>(v[2]))};
  // Second 60 is let through for a leap second. The sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!date.ok() || v[3] > 23 || v[4] > 59 || v[5] > 60) return std::nullopt;
  return sys_days(date) + hours(v[3]) + minutes(v[4]) + seconds(v[5]) + milliseconds(v[6]);
}

// Converts one option's value and stores it in `c`, or returns the error to show. An option
// without a branch here falls through to success with nothing stored, so each new row of
// kValueOptions needs its branch.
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
  } else if (option == "--qty" || option == "--price" || option == "--stop-px" ||
             option == "--min-qty" || option == "--max-floor") {
    const auto number = positiveNumber(value);
    if (!number) return fail("{} must be a number above 0, not {:?}", option, value);
    // The other four fields are chosen by a conditional that must yield the field itself, so they
    // share one type. Its last arm takes whatever is left: an option added to the test above
    // without an arm of its own would be written to MaxFloor.
    if (option == "--qty") {
      c.order.Quantity = *number;
    } else {
      (option == "--price"     ? c.order.Price
       : option == "--stop-px" ? c.order.StopPx
       : option == "--min-qty" ? c.order.MinQty
                               : c.order.MaxFloor) = *number;
    }
  } else if (option == "--type") {
    // The type is set only when the option is given. Otherwise the order keeps the default it was
    // built with.
    static const std::map<std::string_view, OrdType> types{{"market", OrdType::kMarket},
                                                           {"limit", OrdType::kLimit},
                                                           {"stop", OrdType::kStop},
                                                           {"stop-limit", OrdType::kStopLimit}};
    const auto it = types.find(value);
    if (it == types.end()) {
      return fail("--type must be market, limit, stop or stop-limit, not {:?}", value);
    }
    c.order.Type = it->second;
  } else if (option == "--expire-time") {
    const auto t = utcTimestamp(value);
    if (!t) {
      return fail(
          "--expire-time must be a UTC time YYYYMMDD-HH:MM:SS or YYYYMMDD-HH:MM:SS.sss, "
          "not {:?}",
          value);
    }
    c.order.ExpireTime = *t;
  } else if (option == "--symbol" || option == "--account" || option == "--expire-date" ||
             option == "--exec-inst" || option == "--ex-destination" || option == "--currency" ||
             option == "--security-id" || option == "--security-id-source") {
    auto text = fieldValue(option, value);
    if (!text) return fail(text.error());
    // As with the prices, the last arm is the fallback: a text option added above needs its own
    // arm here, or its value ends up in SecurityIDSource.
    NewOrder& o = c.order;
    (option == "--symbol"           ? o.Symbol
     : option == "--account"        ? o.Account
     : option == "--expire-date"    ? o.ExpireDate
     : option == "--exec-inst"      ? o.ExecInst
     : option == "--ex-destination" ? o.ExDestination
     : option == "--currency"       ? o.Currency
     : option == "--security-id"    ? o.SecurityID
                                    : o.SecurityIDSource) = std::move(*text);
  } else if (option == "--tif") {
    static const std::map<std::string_view, TimeInForce> tifs{
        {"day", TimeInForce::kDay},
        {"gtc", TimeInForce::kGoodTillCancel},
        {"ioc", TimeInForce::kImmediateOrCancel},
        {"fok", TimeInForce::kFillOrKill},
        {"gtd", TimeInForce::kGoodTillDate}};
    const auto it = tifs.find(value);
    if (it == tifs.end()) return fail("--tif must be day, gtc, ioc, fok or gtd, not {:?}", value);
    c.order.TIF = it->second;
  } else if (option == "--timeout") {
    const auto seconds = positiveNumber(value);
    // The upper bound also keeps the conversion below in range: 86400 s is 8.64e13 ns, far within
    // 64 bits.
    if (!seconds || *seconds > kMaxTimeoutSeconds) {
      return fail("--timeout must be a number of seconds above 0 and at most {}, not {:?}",
                  kMaxTimeoutSeconds, value);
    }
    // Going through a double keeps fractions: "0.5" becomes 500,000,000 ns. What is below a
    // nanosecond is cut off.
    c.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*seconds));
    // The user's own spelling, kept beside the converted value.
    c.timeoutText = value;
  }
  return {};
}

// The options that take a value, in the order --help lists them and their
// values are checked.
struct ValueOption {
  // With its leading dashes, since apply() compares the whole name.
  const char* name;
  const char* value;  // as --help shows it
  const char* help;
  // CLI11 itself reports a required option that is absent.
  bool required;
};
// A row's place is its index in Grammar's values and options, and it decides which error is
// reported first: with a bad --side and a bad --qty, the user hears of --side. A new row also
// needs a branch in apply() and a place in kUsage.
constexpr ValueOption kValueOptions[] = {
    {"--session", "ID", "the session to trade on (default RUZU1)", false},
    {"--side", "buy|sell", "buy or sell", true},
    {"--qty", "N", "the quantity, a number above 0", true},
    {"--symbol", "SYM", "the instrument, as the counterparty names it (EURUSD)", true},
    {"--price", "P", "a limit order at this price (above 0); without it, a market order", false},
    {"--stop-px", "P", "a stop at this trigger price (above 0); with --price, a stop-limit", false},
    {"--type", "T", "market, limit, stop or stop-limit (default: as the prices make it)", false},
    {"--tif", "T", "time in force: day (default), gtc, ioc, fok or gtd", false},
    {"--expire-time", "UTC", "a gtd order's expiry, YYYYMMDD-HH:MM:SS[.sss] in UTC (ExpireTime)",
     false},
    {"--expire-date", "YYYYMMDD", "a gtd order's last day (ExpireDate)", false},
    {"--min-qty", "N", "the least quantity a fill may have (MinQty)", false},
    {"--max-floor", "N", "the quantity shown to the market (MaxFloor)", false},
    {"--exec-inst", "CODES", "ExecInst codes, separated by blanks (\"6 G\")", false},
    {"--ex-destination", "X", "the venue or market to route to (ExDestination)", false},
    {"--currency", "CCY", "the order's currency, three letters (Currency)", false},
    {"--security-id", "ID", "the instrument's ID (SecurityID), with --security-id-source", false},
    {"--security-id-source", "S",
     "what --security-id is (SecurityIDSource: 4 ISIN, 8 exchange "
     "symbol, ...)",
     false},
    {"--account", "A", "the account (default: the session's trading account)", false},
    {"--timeout", "SECONDS", "give up after this long, connect and logon included (default 30)",
     false},
};
// Taken from the table, so that Grammar's arrays grow with it.
constexpr size_t kOptionCount = std::size(kValueOptions);

// Written by hand, not built from the table, so the two must be changed together.
constexpr const char* kUsage =
    R"(Usage: fix_order [--session ID] --side buy|sell --qty N --symbol SYM [--price P]
                 [--stop-px P] [--type market|limit|stop|stop-limit]
                 [--tif day|gtc|ioc|fok|gtd] [--expire-time UTC | --expire-date YYYYMMDD]
                 [--min-qty N] [--max-floor N] [--exec-inst CODES] [--ex-destination X]
                 [--currency CCY] [--security-id ID --security-id-source S]
                 [--account A] [--timeout SECONDS]
)";

constexpr const char* kDescription =
    R"(Sends one order on a FIX session and follows it until it is final: connects the
session, waits for the logon, sends a NewOrderSingle, prints each execution report
of the order on standard output, and logs out once the order is filled, rejected,
canceled or expired.)";

// Scripts may rely on the field order and exit statuses given here. Nothing ties this text to the
// code that prints and returns them, so a change there has to be made here too.
constexpr const char* kFooter =
    R"(Every argument is checked before anything connects. The sessions and the store
directory come from the environment, as for test_security_list (RUZU_HOST,
RUZU_PORT, RUZU_USE_PROXY, FIX_STORE_DIR, ...), or from the sessions file that
FIX_SESSIONS_FILE names.

Standard output gets one line per execution report of the order (of its ClOrdID
and of any ClOrdID it gets later), fields in this order:
  ClOrdID= OrigClOrdID= OrderID= ExecType= OrdStatus= Symbol= OrderQty= CumQty=
  LeavesQty= LastQty= LastPx= AvgPx= Text=
and, before Text, those of ExpireTime= ExpireDate= ExecInst= ExDestination=
Currency= SecurityID= SecurityIDSource= StopPx= MinQty= MaxFloor= the report
carries.
Standard error gets the gateway's log and the outcome.

Exit status:
  0  the order was filled
  2  the order was rejected, canceled or expired
  1  a bad argument or configuration, a failed connect or logon, the order not
     sent, the session lost, or the time-out (the order may then still be open))";

// The command line's grammar; each option's text lands in `values`, in the
// order of kValueOptions.
struct Grammar {
  // The app holds references to the strings in `values`, so a Grammar must stay where it was built
  // and outlive the parse.
  CLI::App app{kDescription, "fix_order"};
  std::array<std::string, kOptionCount> values;
  // Owned by `app`; kept to ask how often each option was given.
  std::array<CLI::Option*, kOptionCount> options{};

  Grammar() {
    app.formatter(std::make_shared<cmdline::UsageFirst>(kUsage, 22));
    app.footer(kFooter);
    // Unknown arguments are collected instead of failing the parse, so that parseOrderArgs() can
    // word the error itself.
    app.allow_extras();
    for (size_t i = 0; i < kOptionCount; ++i) {
      const ValueOption& o = kValueOptions[i];
      // The last of an option given twice is kept, and refused below.
      options[i] = app.add_option(o.name, values[i], o.help)
                       ->option_text(o.value)
                       ->required(o.required)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    app.set_help_flag("-h,--help", "this text");
  }
};

}  // namespace

// Expects the arguments without the program's name, which main() takes off. The first problem
// found ends the parse, so one error is reported at a time.
Result<CommandLine> parseOrderArgs(std::span<const char* const> args) {
  Grammar g;
  const cmdline::Parsed parsed = cmdline::parse(g.app, {args.begin(), args.end()});
  CommandLine out;
  // Help is answered before any error is looked at. The command then holds only its defaults, so
  // the caller must test `help` before using it.
  if (parsed.help) {
    out.help = true;
    return out;
  }
  // Passed through "{}" because the message may quote user text with braces in it, which must not
  // be read as a format string.
  if (!parsed.error.empty()) return fail("{}", parsed.error);
  if (const auto extra = g.app.remaining(); !extra.empty()) {
    const std::string_view arg = extra.front();
    if (!arg.starts_with("-")) return fail("unexpected argument {:?}", arg);
    // Cuts off an attached value: "--foo=3" is reported as "--foo". Without a "=", find() gives
    // npos and the whole argument is kept.
    return fail("unknown option {:?}", arg.substr(0, arg.find('=')));
  }
  for (size_t i = 0; i < kOptionCount; ++i) {
    const std::string_view name = kValueOptions[i].name;
    // count() tells how often the option was given, although the string holds only the last value.
    if (g.options[i]->count() > 1) return fail("{} is given twice", name);
    // An option not given must skip apply(), which would refuse its empty string; the field keeps
    // its default.
    if (g.options[i]->count() == 0) continue;
    if (auto ok = apply(name, g.values[i], out.command); !ok) return fail(ok.error());
  }
  // The order as a whole (a stop without its price, a MaxFloor above the
  // quantity), with the gateway's own words.
  if (auto ok = checkOrder(out.command.order); !ok) return fail(ok.error());
  return out;
}

// Builds a fresh Grammar, so the help lists the very table the parser uses and needs no arguments
// parsed first.
std::string orderUsage() { return Grammar().app.help(); }

}  // namespace fix
