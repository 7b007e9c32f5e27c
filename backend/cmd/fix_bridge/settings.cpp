/*
 * Builds one Settings value in layers: the member defaults, then the [bridge] table, then the
 * environment, each overwriting what the one before it set. Table integers and environment text go
 * through the same range check, so both sources give the same kind of error. The rules that span
 * several settings run last, on the merged result, so they hold whichever source a value came
 * from. The first error ends the load and no partly filled Settings is returned.
 */
#include "cmd/fix_bridge/settings.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "fix/base/fail.h"
#include "fix/base/toml.h"

namespace fix::bridge {
namespace {

constexpr int kMaxReplicas = 5;  // the most a JetStream stream may have
// The lower bound of events_max_age and orders_ttl only; the two waits and the replicas have
// smaller ones.
constexpr int64_t kMinAgeSeconds = 60;
// Ten years of 365 days, 315,360,000 seconds; it also caps nats_wait.
constexpr int64_t kMaxAgeSeconds = int64_t{10} * 365 * 24 * 3600;
constexpr int64_t kMaxPendingWaitSeconds = 3600;

// Splits at commas, trims spaces (not tabs) and drops empty parts: "a, b,,c" gives a, b, c, and ""
// or " , " gives an empty list.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    // Steps past the comma. After the last part this is size + 1, which ends the loop; a trailing
    // comma leaves it at size, for one more, empty part.
    at = end + 1;
  }
  return out;
}

// Takes the whole text or nothing: "10s", " 10", "+10", an empty text and a number too large for
// 64 bits all give nullopt.
std::optional<int64_t> integer(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One setting's value, as text from a variable or as a TOML node, checked
// by the same rule.
Result<void> setInteger(std::string_view name, std::optional<int64_t> v, int64_t lo, int64_t hi,
                        int64_t& out) {
  // A value that could not be read at all fails with the same message as one out of range, and
  // `out` stays untouched.
  if (!v || *v < lo || *v > hi)
    return fail("{} must be a whole number from {} to {}", name, lo, hi);
  out = *v;
  return {};
}

// Writes the table's values straight into `s`. The password itself never comes from the table,
// only the name of its variable, handed back in `passwordVar` and looked up once the environment
// has had its say.
Result<void> fromTable(const std::string& path, const toml::table& t, Settings& s,
                       std::string& passwordVar) {
  for (const auto& [key, node] : t) {
    const std::string k(key.str());
    const std::string where = fmt::format("{}:{}: [bridge] {}", path, key.source().begin.line, k);
    if (k == "nats_url" || k == "nats_user" || k == "nats_password_env" || k == "nats_creds" ||
        k == "nats_ca") {
      const auto* text = node.as_string();
      if (text == nullptr) return fail("{} must be a string", where);
      const std::string& v = text->get();
      if (k == "nats_url") s.natsURLs = splitList(v);
      if (k == "nats_user") s.user = v;
      if (k == "nats_password_env") passwordVar = v;
      if (k == "nats_creds") s.credsFile = v;
      if (k == "nats_ca") s.caFile = v;
    } else if (k == "sessions") {
      const auto* list = node.as_array();
      if (list == nullptr) return fail("{} must be an array of session IDs", where);
      s.sessions.clear();
      // Entries are taken as they stand, neither split at commas nor trimmed, unlike the
      // environment's list.
      for (const auto& item : *list) {
        if (!item.is_string()) return fail("{} must be an array of session IDs", where);
        s.sessions.push_back(item.as_string()->get());
      }
    } else if (k == "nats_wait") {
      std::optional<int64_t> v;
      // A TOML string or float, such as "10" or 10.0, leaves `v` empty, and setInteger then
      // refuses it.
      if (const auto* number = node.as_integer()) v = number->get();
      int64_t out = 0;
      if (auto ok = setInteger(where, v, 0, kMaxAgeSeconds, out); !ok) return fail(ok.error());
      s.natsWait = std::chrono::seconds(out);
    } else if (k == "replicas" || k == "events_max_age" || k == "orders_ttl" ||
               k == "pending_wait") {
      std::optional<int64_t> v;
      if (const auto* number = node.as_integer()) v = number->get();
      int64_t out = 0;
      const bool replicas = k == "replicas";
      const bool wait = k == "pending_wait";
      // Picks the key's range: replicas 1 to 5, pending_wait 1 to 3600, the other two 60 to
      // 315,360,000. The environment's ranges stand separately in loadSettings, so a changed limit
      // must be changed in both.
      if (auto ok = setInteger(where, v, replicas || wait ? 1 : kMinAgeSeconds,
                               replicas ? kMaxReplicas
                               : wait   ? kMaxPendingWaitSeconds
                                        : kMaxAgeSeconds,
                               out);
          !ok) {
        return fail(ok.error());
      }
      if (replicas) s.replicas = static_cast<int>(out);
      if (k == "events_max_age") s.eventsMaxAge = std::chrono::seconds(out);
      if (k == "orders_ttl") s.ordersTTL = std::chrono::seconds(out);
      if (wait) s.pendingWait = std::chrono::seconds(out);
    } else {
      // A misspelled key stops the load instead of silently leaving a default in force.
      return fail("{}: unknown key", where);
    }
  }
  return {};
}

}  // namespace

// With the default seven days this gives 24 hours; with events_max_age at 3600 it gives one hour.
std::chrono::seconds duplicateWindow(const Settings& s) {
  return std::min<std::chrono::seconds>(std::chrono::hours(24), s.eventsMaxAge);
}

Result<Settings> loadSettings(const EnvLookup& env) {
  Settings s;
  std::string passwordVar;
  if (const char* path = lookupEnv(env, "FIX_SESSIONS_FILE")) {
    auto parsed = toml::parse_file(path);
    // A file that is named but cannot be parsed is an error even when variables would supply every
    // setting; one without a [bridge] table is fine.
    if (!parsed) {
      return fail("{}:{}: {}", path, parsed.error().source().begin.line,
                  parsed.error().description());
    }
    if (const toml::node* node = parsed.table().get("bridge")) {
      const toml::table* t = node->as_table();
      if (t == nullptr) return fail("{}: bridge must be a [bridge] table", path);
      if (auto ok = fromTable(path, *t, s, passwordVar); !ok) return fail(ok.error());
    }
  }
  // A list from a variable replaces the table's list whole; the two are not merged.
  if (const char* v = lookupEnv(env, "FIX_NATS_URL")) s.natsURLs = splitList(v);
  if (const char* v = lookupEnv(env, "FIX_BRIDGE_SESSIONS")) s.sessions = splitList(v);
  const struct {
    const char* name;
    int64_t lo, hi;
    std::function<void(int64_t)> set;
  } numbers[] = {
      {"FIX_BRIDGE_REPLICAS", 1, kMaxReplicas,
       [&](int64_t v) { s.replicas = static_cast<int>(v); }},
      {"FIX_BRIDGE_EVENTS_MAX_AGE", kMinAgeSeconds, kMaxAgeSeconds,
       [&](int64_t v) { s.eventsMaxAge = std::chrono::seconds(v); }},
      {"FIX_BRIDGE_ORDERS_TTL", kMinAgeSeconds, kMaxAgeSeconds,
       [&](int64_t v) { s.ordersTTL = std::chrono::seconds(v); }},
      {"FIX_BRIDGE_PENDING_WAIT", 1, kMaxPendingWaitSeconds,
       [&](int64_t v) { s.pendingWait = std::chrono::seconds(v); }},
      {"FIX_BRIDGE_NATS_WAIT", 0, kMaxAgeSeconds,
       [&](int64_t v) { s.natsWait = std::chrono::seconds(v); }},
      {"FIX_BRIDGE_LEASE_TTL", 5, 3600, [&](int64_t v) { s.leaseTTL = std::chrono::seconds(v); }},
  };
  for (const auto& n : numbers) {
    const char* v = lookupEnv(env, n.name);
    // An unset variable leaves the table's value or the default.
    if (v == nullptr) continue;
    int64_t out = 0;
    if (auto ok = setInteger(n.name, integer(v), n.lo, n.hi, out); !ok) return fail(ok.error());
    n.set(out);
  }
  if (const char* v = lookupEnv(env, "FIX_NATS_USER")) s.user = v;
  if (const char* v = lookupEnv(env, "FIX_NATS_CREDS")) s.credsFile = v;
  if (const char* v = lookupEnv(env, "FIX_NATS_CA")) s.caFile = v;
  // Comes first, so the variable named by nats_password_env may be unset when this one is given.
  if (const char* v = lookupEnv(env, "FIX_NATS_PASSWORD")) {
    s.password = v;
  } else if (!passwordVar.empty()) {
    const char* p = lookupEnv(env, passwordVar);
    if (p == nullptr) return fail("nats_password_env names {}, which is not set", passwordVar);
    s.password = p;
  }

  if (const char* v = lookupEnv(env, "FIX_BRIDGE_HA")) {
    const std::string_view ha(v);
    // Exact match only: "1" or "TRUE" is refused rather than read as false.
    if (ha != "true" && ha != "false") return fail("FIX_BRIDGE_HA must be true or false");
    s.ha = ha == "true";
  }
  if (const char* v = lookupEnv(env, "FIX_BRIDGE_INSTANCE")) {
    s.instance = v;
  } else {
    // The zeroed buffer is offered one byte short, so a name cut off at the end is still
    // terminated. The result looks like "web1-4211".
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    s.instance = fmt::format("{}-{}", host[0] != '\0' ? host : "host", getpid());
  }

  if (s.natsURLs.empty()) return fail("FIX_NATS_URL names no server");
  if (s.sessions.empty()) return fail("FIX_BRIDGE_SESSIONS is required: the sessions to connect");
  for (const std::string& id : s.sessions) {
    if (!isValidSessionID(id)) return fail("FIX_BRIDGE_SESSIONS: {:?} is not a session ID", id);
  }
  // Judged on the merged values: a user from the environment does not displace nats_creds from the
  // table, and the pair is refused.
  if (!s.credsFile.empty() && !s.user.empty()) {
    return fail("FIX_NATS_USER and FIX_NATS_CREDS: give a user or a credentials file, not both");
  }
  if (!s.password.empty() && s.user.empty()) return fail("FIX_NATS_PASSWORD needs FIX_NATS_USER");
  return s;
}

}  // namespace fix::bridge
