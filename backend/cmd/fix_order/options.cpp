/*
 * Turns fix_order's arguments into a checked OrderCommand. Grammar describes the options to CLI11,
 * which only collects each value as text; parseOrderArgs then deals with help, parse errors,
 * leftover arguments and repeated options, and hands each value given to apply, which converts it
 * and stores it in the command. The table kValueOptions drives all of this: its index ties
 * together an option's name, its text and its CLI11 object. Nothing here connects or reads the
 * environment.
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
  // Reading stops at the first character that does not fit, so "10abc" is caught by the end test
  // and "1e999" by the error code. "1e3" is accepted as 1000.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan". The finite test is needed for the latter, as NaN <= 0
  // is false.
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// A symbol or account goes into a FIX field as it is; the gateway's own
// check says what it may not hold.
Result<std::string> fieldValue(std::string_view option, std::string_view text) {
  if (text.empty()) return fail("{} needs a value", option);
  // substr(2) drops the leading "--", so the check is given "symbol" or "account" as the name. The
  // option passed in must therefore start with two dashes.
  if (auto ok = checkFieldText(option.substr(2), text); !ok) {
    return fail("{}: {}", option, ok.error());
  }
  return std::string(text);
}

// Converts and stores one option's value. A name that matches no branch falls through to success,
// so a new row in kValueOptions needs a branch here or its value is dropped without a word.
Result<void> apply(std::string_view option, std::string_view value, OrderCommand& c) {
  if (option == "--session") {
    if (!isValidSessionID(value)) {
      return fail("--session must be a session ID (1 to 64 of A-Z a-z 0-9 _ . -), not {:?}", value);
    }
    c.session = value;
  } else if (option == "--side") {
    // The match is exact and case-sensitive: "BUY" is refused. The same goes for the --tif words
    // below.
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
    // The upper limit also protects the conversion below: 86400 seconds is 8.64e13 nanoseconds,
    // well within 64 bits.
    if (!seconds || *seconds > kMaxTimeoutSeconds) {
      return fail("--timeout must be a number of seconds above 0 and at most {}, not {:?}",
                  kMaxTimeoutSeconds, value);
    }
    // Going through a duration of double keeps fractions: "0.5" becomes 500,000,000 nanoseconds.
    c.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*seconds));
    // Kept as typed, so that a time-out message repeats the user's own figure, such as "2.5", and
    // not a converted one.
    c.timeoutText = value;
  }
  return {};
}

// The options that take a value, in the order --help lists them and their
// values are checked.
struct ValueOption {
  // Also the name that apply compares against, so the two have to be spelled alike.
  const char* name;
  const char* value;  // as --help shows it
  const char* help;
  // Enforced by CLI11 while it parses, before any value is checked.
  bool required;
};
// The order matters beyond the help text: with several bad values, the one whose row comes first
// is the one reported, wherever it stood on the command line.
constexpr ValueOption kValueOptions[] = {
    {"--session", "ID", "the session to trade on (default RUZU1)", false},
    {"--side", "buy|sell", "buy or sell", true},
    {"--qty", "N", "the quantity, a number above 0", true},
    {"--symbol", "SYM", "the instrument, as the counterparty names it (EURUSD)", true},
    {"--price", "P", "a limit order at this price (above 0); without it, a market order", false},
    {"--tif", "T", "time in force: day (default), gtc, ioc or fok", false},
    {"--account", "A", "the account (default: the session's trading account)", false},
    {"--timeout", "SECONDS", "give up after this long, connect and logon included (default 30)",
     false},
};
constexpr size_t kOptionCount = std::size(kValueOptions);

// Written by hand and not derived from kValueOptions, so an option added, renamed or made required
// has to be changed in both.
constexpr const char* kUsage =
    R"(Usage: fix_order [--session ID] --side buy|sell --qty N --symbol SYM [--price P]
                 [--tif day|gtc|ioc|fok] [--account A] [--timeout SECONDS]
)";

constexpr const char* kDescription =
    R"(Sends one order on a FIX session and follows it until it is final: connects the
session, waits for the logon, sends a NewOrderSingle, prints each execution report
of the order on standard output, and logs out once the order is filled, rejected,
canceled or expired.)";

constexpr const char* kFooter =
    R"(Every argument is checked before anything connects. The sessions and the store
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
     sent, the session lost, or the time-out (the order may then still be open))";

// The command line's grammar; each option's text lands in `values`, in the
// order of kValueOptions.
struct Grammar {
  // add_option keeps a reference to its element of values, so a Grammar has to stay where it was
  // built and outlive the parse.
  CLI::App app{kDescription, "fix_order"};
  std::array<std::string, kOptionCount> values;
  std::array<CLI::Option*, kOptionCount> options{};

  Grammar() {
    app.formatter(std::make_shared<cmdline::UsageFirst>(kUsage, 22));
    app.footer(kFooter);
    // Arguments CLI11 does not know are collected and not refused, which lets parseOrderArgs word
    // the error and tell a stray word from an unknown option.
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

// Checks run from the outside in: help, what CLI11 refused, leftovers, then the values one by one.
// The first problem found is the only one reported.
Result<CommandLine> parseOrderArgs(std::span<const char* const> args) {
  Grammar g;
  const cmdline::Parsed parsed = cmdline::parse(g.app, {args.begin(), args.end()});
  CommandLine out;
  // Help wins over the remaining checks, and the command in the result then holds just its
  // defaults.
  if (parsed.help) {
    out.help = true;
    return out;
  }
  if (!parsed.error.empty()) return fail("{}", parsed.error);
  if (const auto extra = g.app.remaining(); !extra.empty()) {
    const std::string_view arg = extra.front();
    if (!arg.starts_with("-")) return fail("unexpected argument {:?}", arg);
    // Cuts off an attached value: "--foo=1" is reported as "--foo". Without an '=' find returns
    // npos, and the whole argument is kept.
    return fail("unknown option {:?}", arg.substr(0, arg.find('=')));
  }
  for (size_t i = 0; i < kOptionCount; ++i) {
    const std::string_view name = kValueOptions[i].name;
    if (g.options[i]->count() > 1) return fail("{} is given twice", name);
    // An option not given has an empty text that apply would refuse; skipping it leaves the
    // default of OrderCommand in place.
    if (g.options[i]->count() == 0) continue;
    if (auto ok = apply(name, g.values[i], out.command); !ok) return fail(ok.error());
  }
  return out;
}

// Builds a fresh Grammar and parses nothing, so the text is the same whatever arguments were
// given.
std::string orderUsage() { return Grammar().app.help(); }

}  // namespace fix
