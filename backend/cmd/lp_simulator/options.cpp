/*
 * Turns the argument list into a checked Options record and builds the help text from the same
 * tables. CLI11 only splits the line: value flags land as raw text in Grammar, while the plain
 * flags write into the Options during the parse. parseOptions then walks kValueFlags and hands the
 * text of the flags that were given to applyValue, which checks and stores it. Errors travel up as
 * messages, an empty text meaning success, and the first one ends the walk. After an error the
 * Options may be partly filled, so they are only meaningful on success.
 */
#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "cmd/command_line.h"

namespace lpsim {
namespace {

// An empty text gives no items, but empty items inside a text are kept so that callers can refuse
// them: "A,,B" gives "A", "" and "B".
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) items.push_back(item);
  // getline yields nothing after a trailing comma, so "A," would read as "A" alone; the empty item
  // added here lets the name checks refuse it.
  if (!text.empty() && text.back() == ',') items.push_back("");
  return items;
}

// CompIDs (which also name the store files) and symbols go into FIX fields:
// keep them to a safe set. Only symbols may carry a slash, as in EUR/USD.
bool isPlainName(const std::string& s, bool slash = false) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || (slash && c == '/');
    if (!ok) return false;
  }
  return true;
}

// Takes digits only, so a sign or a space fails, while leading zeros pass: "007" gives 7. `out` is
// written only on success.
bool parseInt(const std::string& s, long lo, long hi, int& out) {
  // Nine digits make at most 999999999, which fits a 32-bit long and int, so neither strtol nor
  // the cast below can overflow.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// inet_pton takes only the dotted form with four parts, so a host name such as localhost is
// refused.
bool isIPv4(const std::string& s) {
  in_addr parsed;
  return inet_pton(AF_INET, s.c_str(), &parsed) == 1;
}

bool parseDouble(const std::string& s, double& out) {
  // strtod would skip leading blanks by itself, so they are turned away first.
  if (s.empty() || s[0] == ' ' || s[0] == '\t') return false;
  // strtod sets errno on a range error but does not clear it; a stale value would make a good
  // number fail.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // "1.5x" leaves `end` at the x, short of the text's end. "inf" and "nan" parse without an error,
  // so isfinite has to stop them.
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Collects into a local list and assigns it last, so a bad item leaves the previous targets whole.
std::string parseTargets(const std::string& value, Options& out) {
  std::vector<std::string> targets = splitList(value);
  std::set<std::string> seen;
  for (const std::string& t : targets) {
    if (!isPlainName(t)) return "--targets: bad CompID '" + t + "' (letters, digits, _ - .)";
    if (!seen.insert(t).second) return "--targets: " + t + " is listed twice";
  }
  if (targets.empty()) return "--targets needs at least one CompID";
  out.targets = targets;
  return "";
}

// "EURUSD,XAUUSD=2400" gives EURUSD its known mid of 1.085 and XAUUSD 2400; "EURUSD=1.2" overrides
// the known mid. The list replaces the default one, and only once every item has passed.
std::string parseSymbols(const std::string& value, Options& out) {
  std::vector<SymbolSpec> symbols;
  std::set<std::string> seen;
  for (const std::string& item : splitList(value)) {
    SymbolSpec sym;
    size_t eq = item.find('=');
    // Without a '=' `eq` is npos, and the substr takes the whole item.
    sym.name = item.substr(0, eq);
    if (!isPlainName(sym.name, true)) return "--symbols: bad symbol '" + sym.name + "'";
    if (!seen.insert(sym.name).second) return "--symbols: " + sym.name + " is listed twice";
    if (eq != std::string::npos) {
      if (!parseDouble(item.substr(eq + 1), sym.mid) || sym.mid <= 0 || sym.mid > 1e6)
        return "--symbols: bad mid in '" + item + "' (a price above 0)";
    } else {
      for (const SymbolSpec& known : knownSymbols())
        if (known.name == sym.name) sym.mid = known.mid;
      // A mid still at its initial 0 means the table has no such name, so a known pair must not
      // have a mid of 0.
      if (sym.mid == 0)
        return "--symbols: unknown symbol " + sym.name + "; give its mid as " + sym.name + "=PRICE";
    }
    symbols.push_back(sym);
  }
  if (symbols.empty()) return "--symbols needs at least one symbol";
  out.symbols = symbols;
  return "";
}

// Applies one flag that takes a value.
std::string applyValue(const std::string& flag, const std::string& value, Options& out) {
  // These names must match kValueFlags: a flag without a branch here would reach the final return
  // and count as applied.
  if (flag == "--bind") {
    if (!isIPv4(value)) return "--bind must be an IPv4 address, got '" + value + "'";
    out.bind = value;
  } else if (flag == "--port") {
    if (!parseInt(value, 0, 65535, out.port))
      return "--port must be 0 to 65535, got '" + value + "'";
  } else if (flag == "--dir") {
    if (value.empty()) return "--dir needs a directory";
    out.dir = value;
  } else if (flag == "--dictionary") {
    if (value.empty()) return "--dictionary needs a file";
    out.dictionary = value;
  } else if (flag == "--sender-comp-id") {
    if (!isPlainName(value))
      return "--sender-comp-id: bad CompID '" + value + "' (letters, digits, _ - .)";
    out.senderCompID = value;
  } else if (flag == "--targets") {
    return parseTargets(value, out);
  } else if (flag == "--password") {
    if (value.empty()) return "--password needs a value";
    out.password = value;
  } else if (flag == "--rate") {
    // parseDouble stores the number before the range is tested, so a refused "2000" is left in
    // out.rate.
    if (!parseDouble(value, out.rate) || out.rate < 0 || out.rate > 1000)
      return "--rate must be a number from 0 to 1000, got '" + value + "'";
  } else if (flag == "--symbols") {
    return parseSymbols(value, out);
  } else if (flag == "--heartbeat-check") {
    // The range starts at 1 because 0 in the field means no check, which is what leaving the flag
    // out gives.
    if (!parseInt(value, 1, 3600, out.heartbeatCheck))
      return "--heartbeat-check must be 1 to 3600 seconds, got '" + value + "'";
  } else if (flag == "--after-logon") {
    // Filled in place: "A,,B" fails at its empty item with "A" already stored. An empty value is
    // accepted and gives an empty list.
    out.afterLogon.clear();
    for (const std::string& type : splitList(value)) {
      // FIX MsgTypes are one to three letters or digits.
      const bool ok =
          !type.empty() && type.size() <= 3 && std::all_of(type.begin(), type.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
          });
      if (!ok) return "--after-logon: bad MsgType '" + type + "' (1 to 3 letters or digits)";
      out.afterLogon.push_back(type);
    }
  } else if (flag == "--heartbeat-interval") {
    if (!parseInt(value, 1, 3600, out.heartbeatInterval))
      return "--heartbeat-interval must be 1 to 3600 seconds, got '" + value + "'";
  }
  return "";
}

// The flags that take a value, in the order --help lists them and their
// values are checked.
struct ValueFlag {
  const char* name;
  const char* value;  // as --help shows it
  // Null for a text made at run time by symbolsHelp().
  const char* help;
};
// An entry's index ties it to its slots in Grammar's `values` and `flags`. Reordering entries is
// harmless to parsing but changes the help and which error is reported first.
const ValueFlag kValueFlags[] = {
    {"--bind", "ADDR",
     "IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for\n"
     "every address)"},
    {"--port", "N",
     "listening port (default 12336; 0: a free one, printed alone\n"
     "on standard output)"},
    {"--dir", "PATH", "FIX store and logs (default ./lp_simulator_data)"},
    {"--dictionary", "FILE",
     "the FIX 4.4 data dictionary messages are checked against\n"
     "(default: lp_simulator_FIX44.xml beside the program)"},
    {"--sender-comp-id", "ID", "our CompID (default RUZU)"},
    {"--targets", "A,B", "accepted client CompIDs (default RUZU1,RUZU2)"},
    {"--password", "TEXT", "require this Password (554) in every Logon"},
    {"--rate", "R",
     "price moves per second of a subscribed symbol or one with\n"
     "resting orders, each sent as an incremental refresh, 0 to\n"
     "1000 (default 4; 0: prices stand still, only full refreshes)"},
    {"--symbols", "LIST", nullptr},  // lists the known pairs: see symbolsHelp()
    {"--heartbeat-check", "N", "reject a Logon whose HeartBtInt (108) is not N seconds"},
    {"--heartbeat-interval", "N",
     "use HeartBtInt N seconds whatever the Logon asks: send\n"
     "Heartbeats after N s of quiet, a TestRequest after 1.2 N s\n"
     "without hearing from the client, and log it out after 2.4 N s"},
    {"--after-logon", "TYPES",
     "after each Logon, send the client one bare message of each\n"
     "of these MsgTypes (comma separated), to see its answer"},
};
const size_t kValueFlagCount = sizeof kValueFlags / sizeof kValueFlags[0];

std::string symbolsHelp() {
  std::string help =
      "quoted symbols, comma separated; a known pair by name, any\n"
      "other as NAME=MID (default: all known pairs)\n";
  std::string names;
  for (const SymbolSpec& s : knownSymbols()) names += (names.empty() ? "" : " ") + s.name;
  return help + names;
}

const char kUsage[] = "Usage: lp_simulator [flags]\n";

const char kDescription[] =
    "A FIX 4.4 liquidity-provider simulator: accepts Logons, answers MarketDataRequests\n"
    "with a full refresh (W) and then a stream of incremental refreshes (X) around a\n"
    "random-walk mid; unknown symbols get a MarketDataRequestReject (Y).\n"
    "It also trades: orders (D) fill whole at its quote, a market order at once and a\n"
    "limit order when the price reaches it, else it rests and can be replaced (G) or\n"
    "canceled (F). A stop or stop-limit waits until its side of the quote reaches its\n"
    "StopPx (reported 150=L), a good-till-date order expires (150=C) at the first quote\n"
    "after its expiry. Order status (H), positions (AN), trade capture (AD) and security\n"
    "list (x) requests are answered from what it filled in this run. Malformed\n"
    "messages get a session-level Reject (3).";

const char kFooter[] = "Stop with Ctrl+C or SIGTERM; logged-on clients get a Logout.";

// The command line's grammar: each value flag's text lands in `values`, in
// the order of kValueFlags; the plain flags set `out`.
struct Grammar {
  CLI::App app{kDescription, "lp_simulator"};
  // CLI11 keeps references to these strings, so a Grammar must stay where it was built until
  // parsing is over.
  std::array<std::string, kValueFlagCount> values;
  std::array<CLI::Option*, kValueFlagCount> flags{};

  // The plain flags are bound to `out` by reference, so it must outlive the Grammar.
  explicit Grammar(Options& out) {
    app.formatter(std::make_shared<cmdline::UsageFirst>(kUsage, 24));
    app.footer(kFooter);
    // Leftover arguments are gathered instead of failing the parse, which lets parseOptions word
    // that error itself.
    app.allow_extras();
    for (size_t i = 0; i < kValueFlagCount; ++i) {
      const ValueFlag& f = kValueFlags[i];
      // A flag given again replaces its value.
      flags[i] = app.add_option(f.name, values[i], f.help ? std::string(f.help) : symbolsHelp())
                     ->option_text(f.value)
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    // Without the override switch, CLI11 would also take --reset-on-logon=false.
    app.add_flag("--reset-on-logon", out.resetOnLogon, "reset both sequence numbers at every Logon")
        ->disable_flag_override();
    app.add_flag("--refresh-on-logon", out.refreshOnLogon,
                 "read the sequence numbers and messages from --dir again at\n"
                 "every Logon (tests rewind them there while it runs)")
        ->disable_flag_override();
    app.set_help_flag("-h,--help", "this text");
  }
};

}  // namespace

const std::vector<SymbolSpec>& knownSymbols() {
  static const std::vector<SymbolSpec> symbols{
      {"EURUSD", 1.0850}, {"GBPUSD", 1.2700}, {"USDJPY", 150.00},
      {"USDCHF", 0.8800}, {"AUDUSD", 0.6600}, {"USDCAD", 1.3600},
      {"NZDUSD", 0.6100}, {"EURGBP", 0.8550}, {"EURJPY", 162.80}};
  return symbols;
}

std::string parseOptions(int argc, const char* const* argv, Options& out) {
  // Set before parsing, so that leaving out --symbols means every known pair.
  out.symbols = knownSymbols();
  Grammar g(out);
  // The argc > 0 term skips the program name, and with an argc of 0 the range is simply empty.
  const cmdline::Parsed parsed =
      cmdline::parse(g.app, std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (parsed.help) {
    out.help = true;
    return "";
  }
  if (!parsed.error.empty()) return parsed.error;
  const std::vector<std::string> extra = g.app.remaining();
  if (!extra.empty()) return "unknown argument '" + extra.front() + "'";
  // Goes by table order, not command-line order: "--rate x --port y" reports --port first.
  for (size_t i = 0; i < kValueFlagCount; ++i) {
    // The count tells a flag left out, which keeps its default, from one given with an empty text,
    // which applyValue must judge.
    if (g.flags[i]->count() == 0) continue;
    std::string err = applyValue(kValueFlags[i].name, g.values[i], out);
    if (!err.empty()) return err;
  }
  return "";
}

std::string joinList(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : ",") + i;
  return s;
}

// The Grammar needs an Options to bind its flags to, but nothing is parsed here, so a throwaway
// one will do.
std::string usage() {
  Options unused;
  return Grammar(unused).app.help();
}

}  // namespace lpsim
