// The sessions file: a TOML file of [[session]] tables that replaces the
// built-in session table. Its values end up in store file names and in the
// fields of the Logon, so every key is checked here and a broken file gives
// one error naming the file, the line and the key, the way compilers do.
// The only user of toml++, built header-only and without exceptions so that
// parse errors come back as values. A pure function of the file and `env`,
// safe to call from any thread.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fix/base/fail.h"
#include "fix/base/file_read.h"
#include "fix/base/toml.h"
#include "fix/codec/field_list.h"
#include "fix/config.h"

namespace fix {
namespace {

// A sessions file is a few dozen lines; the cap keeps a wrong path (a log,
// a disk image) from being read into memory.
constexpr size_t kMaxFileBytes = 1 << 20;

enum class Kind { kString, kInteger, kBool };

struct KeyRule {
  std::string_view name;
  Kind kind;
  bool required = false;
  bool nonEmpty = false;  // strings only: "" is an error, not "none"
  int64_t min = 0;        // integers only
  int64_t max = 0;
};

// Every key a [[session]] table may hold; the required ones are reported
// missing in this order.
constexpr KeyRule kRules[] = {
    {"id", Kind::kString, true, true},
    {"name", Kind::kString},
    {"host", Kind::kString, true, true},
    {"port", Kind::kInteger, true, false, 1, 65535},
    {"sender_comp_id", Kind::kString, true, true},
    {"target_comp_id", Kind::kString, true, true},
    {"username", Kind::kString},
    {"password", Kind::kString},
    {"password_env", Kind::kString, false, true},
    {"trading_account", Kind::kString},
    {"tls", Kind::kBool},
    {"tls_cert_file", Kind::kString, false, true},
    {"tls_key_file", Kind::kString, false, true},
    {"tls_key_password_env", Kind::kString, false, true},
    {"tls_ca_file", Kind::kString, false, true},
    {"tls_min_version", Kind::kString, false, true},
    {"use_proxy", Kind::kBool},
    {"proxy_host", Kind::kString, false, true},
    {"proxy_port", Kind::kInteger, false, false, 1, 65535},
    {"proxy_username", Kind::kString},
    {"proxy_password", Kind::kString},
    {"proxy_password_env", Kind::kString, false, true},
    {"reset_seq_num", Kind::kBool},
    {"heartbeat_interval", Kind::kInteger, false, false, 1, 3600},
    {"reconnect_interval", Kind::kInteger, false, false, 0, kMaxReconnectInterval.count()},
    {"busy_poll", Kind::kBool},
    {"reader_cpu", Kind::kInteger, false, false, 0, kMaxCPU},
    {"max_latency", Kind::kInteger, false, false, 0, kMaxMaxLatency.count()},
    {"start_time", Kind::kString, false, true},
    {"end_time", Kind::kString, false, true},
    {"start_day", Kind::kString, false, true},
    {"end_day", Kind::kString, false, true},
    {"weekdays", Kind::kString, false, true},
    {"time_zone", Kind::kString, false, true},
    {"reset_time", Kind::kString, false, true},
    {"reset_on_logout", Kind::kBool},
    {"reset_on_disconnect", Kind::kBool},
    {"log_application_messages", Kind::kBool},
    {"unread_fields", Kind::kBool},
    {"handl_inst", Kind::kString, false, true},
    {"throttle_per_second", Kind::kInteger, false, false, 1, kMaxThrottleRate},
    {"throttle_burst", Kind::kInteger, false, false, 1, kMaxThrottleRate},
    {"throttle_wait_ms", Kind::kInteger, false, false, 0, kMaxThrottleWait.count()},
    {"resend_chunk_size", Kind::kInteger, false, false, 0, std::numeric_limits<int64_t>::max()},
};

const KeyRule* findRule(std::string_view name) {
  for (const KeyRule& r : kRules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Text from the file or the environment in double quotes, with quotes,
// backslashes and control bytes escaped so an error line stays one line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The first byte below 0x20 or equal to 0x7f, or npos. SOH in a CompID or
// password would add fields to the Logon; a newline would split a log line.
size_t findControlByte(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return i;
  }
  return std::string_view::npos;
}

// The whole file (a regular file of at most kMaxFileBytes).
Result<std::string> readConfigFile(const std::string& path) {
  auto file = readRegularFile(path, kMaxFileBytes);
  if (!file) return fail(file.error());
  return std::move(file->data);
}

// A checked value of one key, with the line it was written on.
struct Value {
  std::variant<std::string, int64_t, bool> v;
  uint32_t line = 0;
};

// Nodes in the order they were written; toml++ keeps keys sorted by name,
// and the first error in the file should be the one reported.
std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(&k, &v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return out;
}

// Reads the sessions file's tables into settings; every error is prefixed
// with "<path>:<line>: ".
class Loader {
 public:
  Loader(const std::string& path, const EnvLookup& env) : path_(path), env_(env) {}

  Result<std::vector<SessionSettings>> load(const toml::table& root) {
    const toml::array* sessions = nullptr;
    for (const auto& [key, node] : inFileOrder(root)) {
      const uint32_t line = key->source().begin.line;
      // [bridge] belongs to fix_bridge, which reads it itself.
      if (key->str() == "bridge") continue;
      if (key->str() != "session") {
        return failAt(line, "unknown top-level key {}", quoted(key->str()));
      }
      sessions = node->as_array();
      const bool tables =
          sessions != nullptr && std::all_of(sessions->begin(), sessions->end(),
                                             [](const toml::node& n) { return n.is_table(); });
      if (!tables) return failAt(line, "key \"session\" must be an array of [[session]] tables");
    }
    if (sessions == nullptr || sessions->empty()) return fail("{}: no [[session]] tables", path_);

    std::vector<SessionSettings> out;
    for (const toml::node& node : *sessions) {
      auto s = session(*node.as_table());
      if (!s) return fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }

 private:
  template <typename... Args>
  Failure failAt(uint32_t line, fmt::format_string<Args...> format, Args&&... args) const {
    return fail("{}:{}: {}", path_, line, fmt::format(format, std::forward<Args>(args)...));
  }

  // One key's value, checked against its rule.
  Result<Value> value(const KeyRule& rule, const toml::node& node, uint32_t line) const {
    const std::string name = quoted(rule.name);
    switch (rule.kind) {
      case Kind::kString: {
        const auto* s = node.as_string();
        if (s == nullptr) return failAt(line, "key {} must be a string", name);
        const std::string& text = s->get();
        if (const size_t at = findControlByte(text); at != std::string::npos) {
          return failAt(line, "key {} holds control character 0x{:02x}", name,
                        static_cast<unsigned char>(text[at]));
        }
        if (rule.nonEmpty && text.empty()) return failAt(line, "key {} must not be empty", name);
        if (rule.name == "id" && !isValidSessionID(text)) {
          return failAt(line,
                        "key \"id\" must be 1 to 64 of the characters A-Z a-z 0-9 _ . - "
                        "and not begin with '.'");
        }
        return Value{text, line};
      }
      case Kind::kInteger: {
        const auto* i = node.as_integer();
        if (i == nullptr) return failAt(line, "key {} must be an integer", name);
        const int64_t n = i->get();
        if (n < rule.min || n > rule.max) {
          return failAt(line, "key {} must be between {} and {}", name, rule.min, rule.max);
        }
        return Value{n, line};
      }
      case Kind::kBool:
        break;
    }
    const auto* b = node.as_boolean();
    if (b == nullptr) return failAt(line, "key {} must be true or false", name);
    return Value{b->get(), line};
  }

  // The secret a *_env key names, from the environment.
  Result<std::string> secretFrom(std::string_view key, const Value& v) const {
    const std::string& var = std::get<std::string>(v.v);
    const char* secret = lookupEnv(env_, var);
    if (secret == nullptr) {
      return failAt(v.line, "key {}: environment variable {} is not set", quoted(key), quoted(var));
    }
    const std::string_view text(secret);
    if (const size_t at = findControlByte(text); at != std::string::npos) {
      return failAt(v.line, "key {}: environment variable {} holds control character 0x{:02x}",
                    quoted(key), quoted(var), static_cast<unsigned char>(text[at]));
    }
    return std::string(text);
  }

  // A password given either inline or through an environment variable.
  Result<std::string> password(const std::map<std::string_view, Value>& values,
                               std::string_view inlineKey, std::string_view envKey) const {
    const auto inl = values.find(inlineKey);
    const auto env = values.find(envKey);
    if (inl != values.end() && env != values.end()) {
      return failAt(std::max(inl->second.line, env->second.line), "both {} and {} are set",
                    quoted(inlineKey), quoted(envKey));
    }
    if (env != values.end()) return secretFrom(envKey, env->second);
    if (inl != values.end()) return std::get<std::string>(inl->second.v);
    return std::string();
  }

  using Values = std::map<std::string_view, Value>;

  // The checked values of a table's keys; `allowed` says which of kRules the
  // table may hold, and `where` names the table in errors. Keys whose value
  // is a table or an array of tables (`nested`) are returned as nodes.
  Result<Values> values(
      const toml::table& table, std::string_view where, bool (*allowed)(std::string_view),
      std::vector<std::pair<const toml::key*, const toml::node*>>* nested = nullptr) {
    const uint32_t header = table.source().begin.line;
    Values out;
    for (const auto& [key, node] : inFileOrder(table)) {
      const uint32_t line = key->source().begin.line;
      if (nested != nullptr &&
          (key->str() == "backup" || key->str() == "fields" || key->str() == "raw_messages")) {
        nested->emplace_back(key, node);
        continue;
      }
      const KeyRule* rule = allowed(key->str()) ? findRule(key->str()) : nullptr;
      if (rule == nullptr) return failAt(line, "unknown key {} in {}", quoted(key->str()), where);
      auto v = value(*rule, *node, line);
      if (!v) return fail(v.error());
      out.emplace(rule->name, std::move(*v));
    }
    for (const KeyRule& r : kRules) {
      if (r.required && allowed(r.name) && !out.contains(r.name)) {
        return failAt(header, "missing required key {} in {}", quoted(r.name), where);
      }
    }
    return out;
  }

  // The host a table names and how to reach it: host, port, tls and the
  // proxy keys.
  Result<Endpoint> endpoint(const Values& values, uint32_t header, std::string_view where) const {
    Endpoint e;
    e.Host = str(values, "host");
    e.Port = integer(values, "port", 0);
    e.SSL = flag(values, "tls");
    e.UseProxy = flag(values, "use_proxy");
    e.ProxyHost = str(values, "proxy_host");
    e.ProxyPort = integer(values, "proxy_port", 0);
    e.ProxyUsername = str(values, "proxy_username");
    if (e.UseProxy) {
      for (std::string_view k : {"proxy_host", "proxy_port"}) {
        if (!values.contains(k)) {
          return failAt(header, "missing key {} in {} with use_proxy = true", quoted(k), where);
        }
      }
    }
    auto proxyPass = password(values, "proxy_password", "proxy_password_env");
    if (!proxyPass) return fail(proxyPass.error());
    e.ProxyPassword = std::move(*proxyPass);
    return e;
  }

  // One [[session.backup]] table. What it leaves out of TLS and the proxy is
  // the session's: a backup of a venue reached over TLS through a proxy is
  // reached the same way unless it says otherwise. Proxy keys without its
  // own use_proxy would be ignored silently, so they are an error.
  Result<Endpoint> backup(const toml::table& table, const Endpoint& primary) {
    constexpr std::string_view where = "[[session.backup]]";
    const uint32_t header = table.source().begin.line;
    auto vals = values(table, where, [](std::string_view k) {
      return k == "host" || k == "port" || k == "tls" || k == "use_proxy" ||
             k.starts_with("proxy_");
    });
    if (!vals) return fail(vals.error());
    auto e = endpoint(*vals, header, where);
    if (!e) return fail(e.error());
    if (!vals->contains("tls")) e->SSL = primary.SSL;
    if (!vals->contains("use_proxy")) {
      for (const auto& [k, v] : *vals) {
        if (k.starts_with("proxy_")) {
          return failAt(v.line, "key {} in {} needs use_proxy in the same table", quoted(k), where);
        }
      }
      e->UseProxy = primary.UseProxy;
      e->ProxyHost = primary.ProxyHost;
      e->ProxyPort = primary.ProxyPort;
      e->ProxyUsername = primary.ProxyUsername;
      e->ProxyPassword = primary.ProxyPassword;
    }
    return e;
  }

  static std::string str(const Values& values, std::string_view k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : std::get<std::string>(it->second.v);
  }
  static int64_t integer(const Values& values, std::string_view k, int64_t otherwise) {
    auto it = values.find(k);
    return it == values.end() ? otherwise : std::get<int64_t>(it->second.v);
  }
  static bool flag(const Values& values, std::string_view k, bool fallback = false) {
    auto it = values.find(k);
    return it == values.end() ? fallback : std::get<bool>(it->second.v);
  }

  Result<SessionSettings> session(const toml::table& table) {
    constexpr std::string_view where = "[[session]]";
    const uint32_t header = table.source().begin.line;
    std::vector<std::pair<const toml::key*, const toml::node*>> backups;
    auto vals = values(
        table, where, [](std::string_view) { return true; }, &backups);
    if (!vals) return fail(vals.error());
    const Values& values = *vals;
    const Value& id = values.at("id");
    const std::string& idText = std::get<std::string>(id.v);
    if (auto [it, fresh] = firstLine_.emplace(idText, id.line); !fresh) {
      return failAt(id.line, "duplicate session id {} (first at line {})", quoted(idText),
                    it->second);
    }

    // The password before the proxy's, in the order the keys are listed.
    auto pass = password(values, "password", "password_env");
    if (!pass) return fail(pass.error());
    auto primary = endpoint(values, header, where);
    if (!primary) return fail(primary.error());
    SessionSettings s;
    s.Password = std::move(*pass);
    s.ID = str(values, "id");
    s.Name = str(values, "name");
    if (s.Name.empty()) s.Name = s.ID;
    s.Host = primary->Host;
    s.Port = primary->Port;
    s.SenderCompID = str(values, "sender_comp_id");
    s.TargetCompID = str(values, "target_comp_id");
    s.Username = str(values, "username");
    s.TradingAccount = str(values, "trading_account");
    s.SSL = primary->SSL;
    s.TLSCertFile = str(values, "tls_cert_file");
    s.TLSKeyFile = str(values, "tls_key_file");
    if (auto it = values.find("tls_key_password_env"); it != values.end()) {
      auto secret = secretFrom(it->first, it->second);
      if (!secret) return fail(secret.error());
      s.TLSKeyPassword = std::move(*secret);
    }
    s.TLSCAFile = str(values, "tls_ca_file");
    s.TLSMinVersion = str(values, "tls_min_version");
    s.UseProxy = primary->UseProxy;
    s.ProxyHost = primary->ProxyHost;
    s.ProxyPort = primary->ProxyPort;
    s.ProxyUsername = primary->ProxyUsername;
    s.ProxyPassword = primary->ProxyPassword;
    s.ResetSeqNumFlag = flag(values, "reset_seq_num");
    s.HeartBtInt = std::chrono::seconds(integer(values, "heartbeat_interval", 30));
    s.ReconnectInterval = std::chrono::seconds(integer(values, "reconnect_interval", 0));
    s.BusyPoll = flag(values, "busy_poll");
    s.ReaderCPU = static_cast<int>(integer(values, "reader_cpu", -1));
    s.MaxLatency = std::chrono::seconds(integer(values, "max_latency", 120));
    s.StartTime = str(values, "start_time");
    s.EndTime = str(values, "end_time");
    s.StartDay = str(values, "start_day");
    s.EndDay = str(values, "end_day");
    s.Weekdays = str(values, "weekdays");
    s.TimeZone = str(values, "time_zone");
    s.ResetTime = str(values, "reset_time");
    s.ResetOnLogout = flag(values, "reset_on_logout");
    s.ResetOnDisconnect = flag(values, "reset_on_disconnect");
    s.LogApplicationMessages = flag(values, "log_application_messages", true);
    s.UnreadFields = flag(values, "unread_fields");
    s.HandlInst = str(values, "handl_inst");
    if (!s.HandlInst.empty() && s.HandlInst != "1" && s.HandlInst != "2" && s.HandlInst != "3") {
      return failAt(values.at("handl_inst").line,
                    "key \"handl_inst\" must be \"1\", \"2\" or \"3\"");
    }
    s.ThrottlePerSecond = integer(values, "throttle_per_second", 0);
    s.ThrottleBurst = integer(values, "throttle_burst", 1);
    s.ThrottleWait = std::chrono::milliseconds(integer(values, "throttle_wait_ms", 0));
    for (std::string_view k : {"throttle_burst", "throttle_wait_ms"}) {
      if (values.contains(k) && s.ThrottlePerSecond == 0) {
        return failAt(values.at(k).line, "key {} needs \"throttle_per_second\"", quoted(k));
      }
    }
    s.ResendChunkSize = integer(values, "resend_chunk_size", 0);

    for (const auto& [key, node] : backups) {
      const uint32_t line = key->source().begin.line;
      if (key->str() == "fields") {
        auto fields = sessionFields(*node, line);
        if (!fields) return fail(fields.error());
        s.Fields = std::move(*fields);
        continue;
      }
      if (key->str() == "raw_messages") {
        auto types = rawMessageTypes(*node, line);
        if (!types) return fail(types.error());
        s.RawMessageTypes = std::move(*types);
        continue;
      }
      const auto* tables = node->as_array();
      const bool ok =
          tables != nullptr && std::all_of(tables->begin(), tables->end(),
                                           [](const toml::node& n) { return n.is_table(); });
      if (!ok) {
        return failAt(key->source().begin.line,
                      "key \"backup\" must be an array of [[session.backup]] tables");
      }
      for (const toml::node& b : *tables) {
        auto e = backup(*b.as_table(), *primary);
        if (!e) return fail(e.error());
        s.Backups.push_back(std::move(*e));
      }
    }
    return s;
  }

  // The strings of an array, each checked as the file's strings are.
  Result<std::vector<std::pair<std::string, uint32_t>>> strings(const toml::node& node,
                                                                std::string_view name,
                                                                uint32_t line) const {
    const auto* array = node.as_array();
    if (array == nullptr) return failAt(line, "key {} must be an array of strings", quoted(name));
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const toml::node& item : *array) {
      const uint32_t at = item.source().begin.line;
      const auto* text = item.as_string();
      if (text == nullptr) return failAt(at, "key {} must be an array of strings", quoted(name));
      if (const size_t c = findControlByte(text->get()); c != std::string::npos) {
        return failAt(at, "key {} holds control character 0x{:02x}", quoted(name),
                      static_cast<unsigned char>(text->get()[c]));
      }
      out.emplace_back(text->get(), at);
    }
    return out;
  }

  // raw_messages: MsgTypes, or "*".
  Result<std::vector<std::string>> rawMessageTypes(const toml::node& node, uint32_t line) const {
    auto items = strings(node, "raw_messages", line);
    if (!items) return fail(items.error());
    std::vector<std::string> types;
    for (auto& [type, at] : *items) {
      if (type != "*" && !isPlainMsgType(type)) {
        return failAt(at,
                      "key \"raw_messages\": {} is not a MsgType (1 to 16 letters and digits) "
                      "or \"*\"",
                      quoted(type));
      }
      types.push_back(std::move(type));
    }
    return types;
  }

  // One "tag=value" of a [session.fields] list; with `fromEnv` the value
  // names the environment variable that holds it, and the field is secret.
  Result<Field> field(std::string_view key, const std::string& text, uint32_t line, bool fromEnv,
                      FieldsOn on) const {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      return failAt(line, "key {}: {} is not \"tag=value\"", quoted(key), quoted(text));
    }
    const std::string_view tagText = std::string_view(text).substr(0, eq);
    int tag = 0;
    const auto [end, ec] = std::from_chars(tagText.data(), tagText.data() + tagText.size(), tag);
    if (tagText.empty() || tagText[0] == '0' || ec != std::errc() ||
        end != tagText.data() + tagText.size() || tag <= 0) {
      return failAt(line, "key {}: field tag {} is not a positive number", quoted(key),
                    quoted(tagText));
    }
    Field f{.Tag = tag, .Value = text.substr(eq + 1), .Secret = fromEnv};
    if (fromEnv) {
      auto secret = secretFrom(key, Value{f.Value, line});
      if (!secret) return fail(secret.error());
      f.Value = std::move(*secret);
    }
    if (auto ok = checkField(f, on); !ok) {
      return failAt(line, "key {}: {}", quoted(key), ok.error().message());
    }
    return f;
  }

  // [session.fields]: for each message, its list and then its _env list.
  Result<SessionFields> sessionFields(const toml::node& node, uint32_t line) const {
    const auto* table = node.as_table();
    if (table == nullptr) return failAt(line, "key \"fields\" must be a [session.fields] table");
    SessionFields out;
    std::map<std::string_view, std::vector<Field>> envLists;
    for (const auto& [key, value] : inFileOrder(*table)) {
      const uint32_t at = key->source().begin.line;
      std::string_view name = key->str();
      const bool fromEnv = name.ends_with("_env");
      if (fromEnv) name.remove_suffix(4);
      const auto* list = std::find_if(std::begin(kSessionFieldLists), std::end(kSessionFieldLists),
                                      [&](const SessionFieldList& l) { return l.name == name; });
      if (list == std::end(kSessionFieldLists)) {
        return failAt(at, "unknown key {} in [session.fields]", quoted(key->str()));
      }
      auto items = strings(*value, key->str(), at);
      if (!items) return fail(items.error());
      std::vector<Field>& to = fromEnv ? envLists[list->name] : out.*(list->list);
      for (const auto& [text, itemLine] : *items) {
        auto f = field(key->str(), text, itemLine, fromEnv, list->on);
        if (!f) return fail(f.error());
        to.push_back(std::move(*f));
      }
    }
    for (const SessionFieldList& l : kSessionFieldLists) {
      if (auto it = envLists.find(l.name); it != envLists.end()) {
        auto& to = out.*(l.list);
        to.insert(to.end(), it->second.begin(), it->second.end());
      }
    }
    return out;
  }

  const std::string& path_;
  const EnvLookup& env_;
  std::map<std::string, uint32_t> firstLine_;  // id -> line of its "id" key
};

}  // namespace

Result<std::vector<SessionSettings>> loadSessionsFile(const std::string& path,
                                                      const EnvLookup& env) {
  auto text = readConfigFile(path);
  if (!text) return fail(text.error());
  toml::parse_result parsed = toml::parse(std::string_view(*text), std::string_view(path));
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return fail("{}:{}:{}: {}", path, e.source().begin.line, e.source().begin.column,
                e.description());
  }
  return Loader(path, env).load(parsed.table());
}

}  // namespace fix
