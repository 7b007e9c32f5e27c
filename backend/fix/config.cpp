// The built-in session table and the environment, and the building of a
// gateway from a configuration. configFromEnvironment is the only reader of
// the environment.
#include "fix/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "fix/base/log.h"
#include "fix/base/text.h"
#include "fix/codec/field_list.h"
#include "fix/gateway_impl.h"
#include "fix/session/schedule.h"
#include "fix/transport/tls.h"

namespace fix {
namespace {

// Deployment settings. The venue host names and the trading account are
// placeholders, to be set per deployment; the provider's server and proxy
// default to this machine, where the bundled local counterparty listens.
constexpr const char* kLmaxProdHost = "fix-prod.lmax.example";  // placeholder
constexpr const char* kLmaxDemoHost = "fix-demo.lmax.example";  // placeholder
constexpr const char* kDefaultRuzuHost = "127.0.0.1";
constexpr const char* kDefaultRuzuProxyHost = "127.0.0.1";
constexpr const char* kDefaultTradingAccount = "00000";  // placeholder

// Reads variables through `env`; an unset or empty variable gives the
// default.
class Environment {
 public:
  // Keeps a reference, so the lookup must outlive this object. configFromEnvironment meets that by
  // building it on its own parameter.
  explicit Environment(const EnvLookup& env) : env_(env) {}

  // The value is copied into a string at once, so a later change to the environment can't alter
  // it. An empty variable can't be used to blank a default: RUZU_TARGET_COMP_ID set to nothing
  // still gives "RUZU".
  std::string get(const std::string& key, const std::string& defaultValue) const {
    const char* value = lookupEnv(env_, key);
    return value ? value : defaultValue;
  }
  // Text that parseInt64 refuses falls back to the default without an error, so RUZU_PORT=abc
  // gives 12336. No range is tested here; a setting that needs one is checked by its caller or in
  // checkConfig.
  int64_t getInt(const std::string& key, int64_t defaultValue) const {
    const std::string value = get(key, "");
    if (value.empty()) return defaultValue;
    return parseInt64(value).value_or(defaultValue);
  }
  // A flag is true only for the exact text "true".
  bool getFlag(const std::string& key, bool defaultValue) const {
    // The default goes in as text, so one comparison settles both cases. Any other text is false,
    // even where the default is true: RUZU_USE_PROXY=1 turns the proxy off.
    return get(key, defaultValue ? "true" : "false") == "true";
  }

 private:
  const EnvLookup& env_;
};

SessionSettings venueSession(const std::string& id, const std::string& name,
                             const std::string& host, const std::string& sender,
                             const std::string& target) {
  // Members not named here keep the defaults of SessionSettings. Designated initializers must
  // follow the order in which the struct declares its members, here and in providerSession.
  return SessionSettings{.ID = id,
                         .Name = name,
                         .Host = host,
                         .Port = 443,
                         .SenderCompID = sender,
                         .TargetCompID = target};
}

// FIX_RECONNECT_INTERVAL: whole seconds from 0 to kMaxReconnectInterval;
// unset or empty is 0 (no reconnect). Unlike the other numbers, a bad value
// is an error: a typo here would silently leave sessions down for good.
Result<std::chrono::seconds> reconnectInterval(const Environment& env) {
  const std::string text = env.get("FIX_RECONNECT_INTERVAL", "");
  if (text.empty()) return std::chrono::seconds(0);
  const std::optional<int64_t> n = parseInt64(text);
  // The empty optional is tested first, so *n is read only when there is a number.
  if (!n || *n < 0 || *n > kMaxReconnectInterval.count()) {
    // {:?} prints the text quoted and escaped, so stray spaces or control characters show up in
    // the message.
    return fail("FIX_RECONNECT_INTERVAL must be a whole number of seconds from 0 to {}, not {:?}",
                kMaxReconnectInterval.count(), text);
  }
  return std::chrono::seconds(*n);
}

// FIX_QUEUE_WAIT: the name of a WaitStrategy; unset is blocking.
Result<WaitStrategy> queueWait(const Environment& env) {
  const std::string text = env.get("FIX_QUEUE_WAIT", "");
  if (text.empty()) return WaitStrategy::kBlocking;
  if (auto w = parseWaitStrategy(text)) return *w;
  // The names are spelled out by hand, so a strategy added to parseWaitStrategy has to be added
  // here as well.
  return fail("FIX_QUEUE_WAIT must be blocking, spin-yield or busy-spin, not {:?}", text);
}

// FIX_READER_CPU, FIX_LOG_CPU: a CPU number from 0 to kMaxCPU; unset is -1
// (none).
Result<int> cpuNumber(const Environment& env, const std::string& name) {
  const std::string text = env.get(name, "");
  if (text.empty()) return -1;
  const std::optional<int64_t> n = parseInt64(text);
  // The range is tested on the 64-bit number, before the cast to int. Cast first, 4294967296 would
  // turn into CPU 0 and pass.
  if (!n || *n < 0 || *n > kMaxCPU) {
    return fail("{} must be a CPU number from 0 to {}, not {:?}", name, kMaxCPU, text);
  }
  return static_cast<int>(*n);
}

// Variables that start with the id belong to one session (RUZU1_USERNAME), those that start with
// RUZU_ are shared by both provider sessions. The sender and the user name default to the id
// itself.
SessionSettings providerSession(const Environment& env, const std::string& id,
                                const std::string& name) {
  return SessionSettings{
      .ID = id,
      .Name = name,
      .Host = env.get("RUZU_HOST", kDefaultRuzuHost),
      .Port = env.getInt("RUZU_PORT", 12336),
      .SenderCompID = env.get(id + "_SENDER_COMP_ID", id),
      .TargetCompID = env.get("RUZU_TARGET_COMP_ID", "RUZU"),
      .Username = env.get(id + "_USERNAME", id),
      .Password = env.get(id + "_PASSWORD", ""),
      .TradingAccount = env.get("RUZU_TRADING_ACCOUNT", kDefaultTradingAccount),
      .SSL = env.getFlag("RUZU_SSL", false),
      .UseProxy = env.getFlag("RUZU_USE_PROXY", true),
      .ProxyHost = env.get("RUZU_PROXY_HOST", kDefaultRuzuProxyHost),
      .ProxyPort = env.getInt("RUZU_PROXY_PORT", 49527),
      .ProxyUsername = env.get("RUZU_PROXY_USERNAME", ""),
      .ProxyPassword = env.get("RUZU_PROXY_PASSWORD", ""),
      .ResetSeqNumFlag = env.getFlag("FIX_RESET_SEQ", false),
  };
}

// Creates dir and its missing parents with mode 0755 (less the umask);
// failures are ignored (later file operations fail on their own terms).
void makeDirs(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return;
  std::error_code ec;
  // The missing ones: create_directories gives them 0777 less the umask,
  // and no one else may write to the store.
  std::vector<fs::path> missing;
  // Walks up from dir to the nearest directory that exists. This has to happen before
  // create_directories, after which nothing is missing and the new directories can't be told from
  // the old. "./fixstore" is normalized to "fixstore", whose parent is the empty path, and that
  // ends the walk.
  for (fs::path p = fs::path(dir).lexically_normal(); !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so if even the root can't be seen the walk would never end
    // without this.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  // Only the directories noted as missing are changed; those that were there keep their mode. With
  // a umask of 0002 a new one starts as 0775 and ends as 0755, while a stricter 0077 gives 0700
  // and stays so, since bits are only removed.
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove,
                    ec);
  }
}

// The session's TLS files, read and checked as a connect reads them, so
// that a wrong path, key or passphrase stops the program before anything
// connects. Set for a session of which no host uses TLS, they would be
// ignored without a word.
Result<void> checkSessionTls(const SessionSettings& s) {
  const TlsOptions tls = tlsOptionsOf(s);
  if (tls.empty()) return {};
  // A backup with TLS is enough: the settings count as used even when the main host connects
  // without it.
  const bool used = s.SSL || std::any_of(s.Backups.begin(), s.Backups.end(),
                                         [](const Endpoint& b) { return b.SSL; });
  if (!used) return fail("session \"{}\" has TLS settings, but none of its hosts uses TLS", s.ID);
  if (auto ok = checkTlsOptions(tls); !ok) return fail("session \"{}\": {}", s.ID, ok.error());
  return {};
}

// A CPU setting: -1 (none) or a CPU number.
bool isCPUSetting(int cpu) { return cpu >= -1 && cpu <= kMaxCPU; }

// The writer is the process's: the latest gateway built with a CPU for it
// places it. A refusal leaves it where it was; the gateway works on.
void placeLogWriter(int cpu) {
  // A gateway with no CPU set leaves the writer alone, so it doesn't undo the placing made by an
  // earlier gateway.
  if (cpu < 0) return;
  if (auto pinned = pinLogWriter(cpu); !pinned) {
    logf("[FIX] Could not pin the log writer to CPU {}: {}", cpu, pinned.error());
  }
}

// Runs before anything is built and stops at the first problem, so a configuration with two
// mistakes reports them one at a time. The GatewayImpl constructor repeats none of these tests and
// relies on them.
Result<void> checkConfig(const GatewayConfig& config) {
  // The constructor casts this to size_t, where -1 would become an enormous limit.
  if (config.MaxUnsavedMessages < 1) {
    return fail("MaxUnsavedMessages must be at least 1, not {}", config.MaxUnsavedMessages);
  }
  std::set<std::string> ids;
  for (const SessionSettings& s : config.Sessions) {
    // Tested before the other settings, so the messages below name the session by a well-formed
    // id.
    if (!isValidSessionID(s.ID)) {
      return fail("invalid session id \"{}\": 1 to 64 of A-Z a-z 0-9 _ . -, not starting with '.'",
                  s.ID);
    }
    // insert gives false in second when the id is already in the set.
    if (!ids.insert(s.ID).second) return fail("duplicate session id \"{}\"", s.ID);
    // Zero would send Heartbeats without a pause.
    if (s.HeartBtInt.count() < 1) {
      return fail("heartbeat interval of session \"{}\" must be at least 1 second", s.ID);
    }
    // Zero is allowed and means no reconnect.
    if (s.ReconnectInterval.count() < 0 || s.ReconnectInterval > kMaxReconnectInterval) {
      return fail("reconnect interval of session \"{}\" must be from 0 to {} seconds", s.ID,
                  kMaxReconnectInterval.count());
    }
    if (s.MaxLatency.count() < 0 || s.MaxLatency > kMaxMaxLatency) {
      return fail("max latency of session \"{}\" must be from 0 to {} seconds", s.ID,
                  kMaxMaxLatency.count());
    }
    if (s.ResendChunkSize < 0) {
      return fail("resend chunk size of session \"{}\" must be 0 (none) or more", s.ID);
    }
    if (!isCPUSetting(s.ReaderCPU)) {
      return fail("reader CPU of session \"{}\" must be -1 (none) or from 0 to {}", s.ID, kMaxCPU);
    }
    // The schedule is built only to learn whether the settings make one; the result is thrown
    // away.
    if (auto schedule = Schedule::fromSettings(s); !schedule) return fail(schedule.error());
    // Reads the TLS files, so this check depends on the disk as well as on the configuration.
    if (auto tls = checkSessionTls(s); !tls) return fail(tls.error());
    // Each entry of the table holds a pointer to a member of Fields, and .* picks that list out of
    // this session. A list added to the table is checked here with no further change.
    for (const SessionFieldList& l : kSessionFieldLists) {
      if (auto ok = checkFields(s.Fields.*(l.list), l.on); !ok) {
        return fail("{} fields of session \"{}\": {}", l.name, s.ID, ok.error().message());
      }
    }
    for (const std::string& type : s.RawMessageTypes) {
      // "*" is let through by name, because it isn't letters and digits.
      if (type != "*" && !isPlainMsgType(type)) {
        return fail("raw message type \"{}\" of session \"{}\" is not 1 to 16 letters and digits",
                    type, s.ID);
      }
    }
    if (!s.HandlInst.empty() && s.HandlInst != "1" && s.HandlInst != "2" && s.HandlInst != "3") {
      return fail("HandlInst of session \"{}\" must be 1, 2 or 3 (or empty), not \"{}\"", s.ID,
                  s.HandlInst);
    }
    // The burst must be at least 1 even when the rate is 0.
    if (s.ThrottlePerSecond < 0 || s.ThrottlePerSecond > kMaxThrottleRate || s.ThrottleBurst < 1 ||
        s.ThrottleBurst > kMaxThrottleRate) {
      return fail(
          "throttle of session \"{}\": the rate must be from 0 to {} a second and the "
          "burst from 1 to {}",
          s.ID, kMaxThrottleRate, kMaxThrottleRate);
    }
    if (s.ThrottleWait.count() < 0 || s.ThrottleWait > kMaxThrottleWait) {
      return fail("throttle wait of session \"{}\" must be from 0 to {} ms", s.ID,
                  kMaxThrottleWait.count());
    }
    for (size_t i = 0; i < s.Backups.size(); ++i) {
      const Endpoint& b = s.Backups[i];
      if (b.Host.empty() || b.Port < 1 || b.Port > 65535) {
        // Backups are counted from 1 in the message, so index 0 is reported as backup 1.
        return fail("backup {} of session \"{}\" needs a host and a port from 1 to 65535", i + 1,
                    s.ID);
      }
    }
  }
  if (!isCPUSetting(config.LogWriterCPU)) {
    return fail("log writer CPU must be -1 (none) or from 0 to {}", kMaxCPU);
  }
  return {};
}

}  // namespace

// With no lookup function set, the process environment is read. The pointer belongs to whoever
// supplied it and may stop being valid when the environment changes, so copy the text promptly, as
// Environment::get does.
const char* lookupEnv(const EnvLookup& env, const std::string& name) {
  const char* value = env ? env(name.c_str()) : std::getenv(name.c_str());
  // Null is tested before the first character is read. Empty counts as unset, which is what gives
  // Environment its defaults.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Refusing a leading '.' also rules out "." and "..", and '/' isn't in the set, so a valid id is a
// single plain path component. The ranges are spelled out so that the locale has no say.
bool isValidSessionID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && id.front() != '.' &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
         });
}

// Settings of the whole gateway are read first, then the sessions, from a file or from the
// built-in table. The first bad value ends the reading with its error. Limits such as the least
// MaxUnsavedMessages are left to checkConfig, which runs when the gateway is built.
Result<GatewayConfig> configFromEnvironment(const EnvLookup& lookup) {
  const Environment env(lookup);
  GatewayConfig config;
  config.StoreDir = env.get("FIX_STORE_DIR", "./fixstore");
  config.MaxUnsavedMessages = env.getInt("FIX_MAX_UNSAVED_MESSAGES", config.MaxUnsavedMessages);
  const auto wait = queueWait(env);
  if (!wait) return fail(wait.error());
  config.QueueWait = *wait;
  const auto logCPU = cpuNumber(env, "FIX_LOG_CPU");
  if (!logCPU) return fail(logCPU.error());
  config.LogWriterCPU = *logCPU;
  // With a sessions file the function returns here, so FIX_RECONNECT_INTERVAL, FIX_READER_CPU and
  // FIX_BUSY_POLL aren't read below, nor is the built-in table used. The lookup is handed on to
  // the file's loader.
  if (const std::string file = env.get("FIX_SESSIONS_FILE", ""); !file.empty()) {
    auto sessions = loadSessionsFile(file, lookup);
    if (!sessions) return fail(sessions.error());
    config.Sessions = std::move(*sessions);
    return config;
  }
  const auto reconnect = reconnectInterval(env);
  if (!reconnect) return fail(reconnect.error());
  const auto cpu = cpuNumber(env, "FIX_READER_CPU");
  if (!cpu) return fail(cpu.error());
  config.Sessions = {
      venueSession("LMAX_PROD", "LMAX Exchange", kLmaxProdHost, "OSKEN_BROKER", "LMAX"),
      venueSession("LMAX_DEMO", "LMAX Demo", kLmaxDemoHost, "OSKEN_BROKER_DEMO", "LMAX_DEMO"),
      providerSession(env, "RUZU1", "RUZU Trading Account"),
      providerSession(env, "RUZU2", "RUZU Market Data Feed"),
  };
  // These three apply alike to every built-in session, venue and provider.
  for (SessionSettings& s : config.Sessions) {
    s.ReconnectInterval = *reconnect;
    s.BusyPoll = env.getFlag("FIX_BUSY_POLL", false);
    s.ReaderCPU = *cpu;
  }
  return config;
}

// The order of the remaining sessions is kept. An id that matches no session is passed over
// without an error, and an empty list removes them all.
void keepOnlySessions(GatewayConfig& config, const std::vector<std::string>& ids) {
  std::erase_if(config.Sessions, [&](const SessionSettings& s) {
    return std::find(ids.begin(), ids.end(), s.ID) == ids.end();
  });
}

// Expects a configuration that checkConfig has passed, which is why newGatewayImpl is the way to
// build one. The queues get their wait strategies and the store directory is made before the first
// session is created.
GatewayImpl::GatewayImpl(const GatewayConfig& config, const Timings& timings,
                         const QueueCapacities& capacities)
    : timings_(timings),
      execReports(capacities.execReports),
      marketData(capacities.marketData),
      mdRejects(capacities.mdRejects),
      positions(capacities.positions),
      trades(capacities.trades),
      orderStatuses(capacities.orderStatuses),
      securityLists(capacities.securityLists),
      rawMessages(capacities.rawMessages) {
  const QueueWaits& own = config.PerQueueWait;
  // A queue's own strategy wins; without one it takes the gateway's QueueWait.
  const auto waitOf = [&](const std::optional<WaitStrategy>& w) {
    return w.value_or(config.QueueWait);
  };
  execReports.setWaitStrategy(waitOf(own.ExecReports));
  marketData.setWaitStrategy(waitOf(own.MarketData));
  mdRejects.setWaitStrategy(waitOf(own.MDRejects));
  positions.setWaitStrategy(waitOf(own.Positions));
  trades.setWaitStrategy(waitOf(own.Trades));
  orderStatuses.setWaitStrategy(waitOf(own.OrderStatuses));
  securityLists.setWaitStrategy(waitOf(own.SecurityLists));
  rawMessages.setWaitStrategy(config.QueueWait);
  placeLogWriter(config.LogWriterCPU);
  makeDirs(config.StoreDir);
  const auto seqSaves = config.MapSeqFilesWithSIGBUSHandler ? SequenceFile::Saves::kMappedPage
                                                            : SequenceFile::Saves::kWrite;
  for (const SessionSettings& settings : config.Sessions) {
    // The session receives this gateway while its constructor is still running. The queues are
    // already built and set up by then.
    auto s = std::make_shared<LPSession>(settings, config.StoreDir, timings_, *this, seqSaves);
    // The cast keeps the value because checkConfig refused anything below 1.
    s->outbound().setUnsavedLimit(static_cast<size_t>(config.MaxUnsavedMessages));
    // The store factory is optional, and is called once for each session.
    if (config.SessionStores) s->useStore(config.SessionStores(s->settings()));
    sessions.emplace(s->id(), s);
  }
  // A loop of its own, after the one above, so that sequence numbers are loaded once every session
  // is registered and has been given its store. Loading before useStore would not involve the
  // store set there.
  for (auto& [id, s] : sessions) s->loadSequenceNumbers();
}

Result<std::shared_ptr<GatewayImpl>> newGatewayImpl(const GatewayConfig& config,
                                                    const Timings& timings,
                                                    const QueueCapacities& capacities) {
  // A refused configuration returns here, before the constructor creates directories or moves the
  // log writer.
  if (auto ok = checkConfig(config); !ok) return fail(ok.error());
  return std::make_shared<GatewayImpl>(config, timings, capacities);
}

Result<std::shared_ptr<FIXGateway>> NewFIXGateway(const GatewayConfig& config) {
  auto gateway = newGatewayImpl(config, Timings::production());
  if (!gateway) return fail(gateway.error());
  // Moves the pointer out of the result while converting it to the public interface type, so
  // ownership passes to the caller.
  return std::shared_ptr<FIXGateway>(std::move(*gateway));
}

// Errors in reading the environment and errors found by checkConfig come back the same way, so the
// caller has one result to test.
Result<std::shared_ptr<FIXGateway>> NewFIXGateway() {
  auto config = configFromEnvironment();
  if (!config) return fail(config.error());
  return NewFIXGateway(*config);
}

}  // namespace fix
