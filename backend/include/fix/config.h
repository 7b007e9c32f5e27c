// The gateway's configuration as a value: the sessions it serves and the
// directory of its files. A program either fills a GatewayConfig itself or
// reads one with configFromEnvironment; the gateway itself never reads the
// environment. Plain values, safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/error.h"
#include "fix/base/wait_strategy.h"
#include "fix/fields.h"
#include "fix/session_store.h"

namespace fix {

// One host a session may connect to, and how it is reached.
struct Endpoint {
  std::string Host;
  int64_t Port = 0;
  bool SSL = false;  // TLS to the host, verified against the system's roots
  bool UseProxy = false;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;

  bool operator==(const Endpoint&) const = default;
};

// One FIX session to a liquidity provider or venue.
struct SessionSettings {
  std::string ID;    // names the session in calls and its files in the store
  std::string Name;  // shown in log lines; the ID when empty
  std::string Host;
  int64_t Port = 0;
  std::string SenderCompID;
  std::string TargetCompID;
  std::string Username;  // Logon Username (553); left out when empty
  std::string Password;  // Logon Password (554); left out when empty
  std::string TradingAccount;
  bool SSL = false;  // TLS to the counterparty, verified against the system's roots
  // The TLS client's own settings, for every host of the session that uses
  // TLS (backups included). PEM files; a relative path is taken from the
  // current directory. TLSCertFile (the certificate, then any intermediates)
  // and TLSKeyFile go together: the certificate presented when the server
  // asks for one. The key file must not be accessible by group or others;
  // TLSKeyPassword decrypts an encrypted key (never logged). TLSCAFile:
  // the authorities that sign the server's certificate, trusted instead of
  // the system's roots. TLSMinVersion: "1.2" or "1.3"; empty keeps
  // OpenSSL's default (in practice TLS 1.2 and up).
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSKeyPassword;
  std::string TLSCAFile;
  std::string TLSMinVersion;
  bool UseProxy = false;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool ResetSeqNumFlag = false;  // both numbers and the message store reset at every logon
  // HeartBtInt (108) of the Logon and the period of our Heartbeats; at
  // least 1 second.
  std::chrono::seconds HeartBtInt{30};
  // How long to wait before logging on again after a logged-in session was
  // lost (never after the caller's Disconnect); each failed attempt doubles
  // the wait, up to 60 s (a longer interval stays as it is). 0: no
  // reconnect.
  std::chrono::seconds ReconnectInterval{0};
  // The reader reads without sleeping: it spins on the socket instead of
  // waiting in poll, which takes the wake-up out of each message's path
  // and a whole core while the session is up. For a reader given a core of
  // its own (ReaderCPU).
  bool BusyPoll = false;
  // The CPU the session's reader runs on; -1 leaves it to the scheduler.
  int ReaderCPU = -1;
  // How far a received SendingTime (52) may be from our clock: further
  // off, the message gets a Reject (SendingTime accuracy problem) and the
  // session a Logout. 0 turns the check off.
  std::chrono::seconds MaxLatency{120};

  // Hosts tried after the primary one (Host, Port, SSL and the proxy keys
  // above), in order, when an attempt on the one before fails. Every
  // attempt after a logged-in connection was lost starts at the primary.
  std::vector<Endpoint> Backups;

  // The schedule (all empty: none, and the session is up while the program
  // keeps it up). A daily window opens at StartTime ("HH:MM:SS") on each of
  // Weekdays ("Mon-Fri", "Mon,Wed"; empty: every day) and closes at EndTime,
  // the next day when EndTime is not after StartTime. With StartDay and
  // EndDay ("Sunday", "Fri"), one window a week, from StartDay StartTime to
  // EndDay EndTime. TimeZone is an IANA name (empty: UTC). Each window's
  // open begins a new period, in which both sequence numbers start at 1;
  // ResetTime ("HH:MM:SS") begins one every day as well, inside a weekly
  // window or for a session without StartTime and EndTime.
  std::string StartTime;
  std::string EndTime;
  std::string StartDay;
  std::string EndDay;
  std::string Weekdays;
  std::string TimeZone;
  std::string ResetTime;
  // Both numbers back to 1 once a logged-on session ends with a Logout
  // (either side's), or however it ends.
  bool ResetOnLogout = false;
  bool ResetOnDisconnect = false;
  // Every received message gets its "[FIX] Received from" line. Off, an
  // application message's line is not even formatted, which takes that
  // work off the reader; session messages are still logged.
  bool LogApplicationMessages = true;
  // The most numbers one ResendRequest of ours asks for: a larger gap is
  // asked for in parts of this size, each once the one before is filled.
  // 0: the whole gap in one request.
  int64_t ResendChunkSize = 0;

  // Extra fields on what the session sends, per message (fields.h).
  SessionFields Fields;
  // The received application messages handed over as RawMessage records
  // (FIXGateway::GetRawMessages, or the record consumer), by MsgType; "*"
  // names every one that is not a session message, the venue's own types
  // too. A type named here gets no BusinessMessageReject or Reject for
  // being one the gateway does not decode; one it decodes gives its
  // decoded records as well.
  std::vector<std::string> RawMessageTypes;
  // Every record the gateway decodes from a message (an execution report,
  // a quote, a position, ...) carries in its Unread the message's fields
  // that its decoder did not read, in wire order: a venue's own fields on a
  // standard message. The standard header and trailer are left out.
  bool UnreadFields = false;
  // HandlInst (21) on every order and replace: "1", "2" or "3"; empty
  // leaves it out.
  std::string HandlInst;
  // A limit on the application messages sent (orders, cancels, requests;
  // never Logon, Heartbeats, resends or Logout): on average at most
  // ThrottlePerSecond a second (0: no limit), ThrottleBurst of them at once,
  // so at most ThrottlePerSecond + ThrottleBurst in any second. A request
  // that finds no room waits for it up to ThrottleWait (or the wait its
  // call names), and is refused with an error when it would take longer; 0
  // refuses at once.
  int64_t ThrottlePerSecond = 0;
  int64_t ThrottleBurst = 1;
  std::chrono::milliseconds ThrottleWait{0};

  bool operator==(const SessionSettings&) const = default;
};

// The session's own host (Host, Port, SSL and the proxy keys) as an
// Endpoint.
inline Endpoint primaryEndpoint(const SessionSettings& s) {
  return Endpoint{.Host = s.Host,
                  .Port = s.Port,
                  .SSL = s.SSL,
                  .UseProxy = s.UseProxy,
                  .ProxyHost = s.ProxyHost,
                  .ProxyPort = s.ProxyPort,
                  .ProxyUsername = s.ProxyUsername,
                  .ProxyPassword = s.ProxyPassword};
}

// The wait strategy of one queue of the gateway, where it is not QueueWait;
// one field per queue (FIXGateway's GetExecReports() and the rest).
struct QueueWaits {
  std::optional<WaitStrategy> ExecReports;
  std::optional<WaitStrategy> MarketData;
  std::optional<WaitStrategy> MDRejects;
  std::optional<WaitStrategy> Positions;
  std::optional<WaitStrategy> Trades;
  std::optional<WaitStrategy> OrderStatuses;
  std::optional<WaitStrategy> SecurityLists;

  bool operator==(const QueueWaits&) const = default;
};

struct GatewayConfig {
  // Where the sequence-number and message files live; created with its
  // parents when the gateway is built.
  std::string StoreDir = "./fixstore";
  std::vector<SessionSettings> Sessions;
  // How takers of the gateway's queues wait for a record (see
  // base/wait_strategy.h).
  WaitStrategy QueueWait = WaitStrategy::kBlocking;
  // A queue's own strategy in place of QueueWait: a desk that gives the
  // market data taker a core of its own spins on that queue alone.
  //
  //   config.PerQueueWait.MarketData = fix::WaitStrategy::kBusySpin;
  QueueWaits PerQueueWait;
  // The CPU the process's log writer runs on (the thread that writes log
  // lines to standard error); -1 leaves it to the scheduler. With a
  // busy-polling reader, its CPU keeps the writer's wake-ups away from the
  // consumer's.
  int LogWriterCPU = -1;
  // Saves the sequence-number files by storing into their first page,
  // mapped shared, instead of one pwrite per save (a save follows every
  // message sent and every read's messages handed over), one system call
  // fewer per save. The cost is process state: building the gateway
  // installs a process-wide SIGBUS handler, which catches the fault of a
  // file cut to nothing under the running gateway and passes every other
  // SIGBUS on to the action set before. A SIGBUS handler the program sets
  // after building the gateway takes those faults over, and such a cut
  // file then ends the process. Off: no mapping and no handler.
  bool MapSeqFilesWithSIGBUSHandler = false;
  // Per session, the application messages whose append to the `.msgs`
  // history failed (a full disk) that memory keeps for resending; past it
  // the oldest are dropped, logged and counted, and a resend gap-fills
  // them. At least 1.
  int64_t MaxUnsavedMessages = 10'000;
  // Keeps each session's numbers and messages in a store of the program's
  // (session_store.h) instead of the store directory's files; unset: the
  // files.
  SessionStoreFactory SessionStores;
};

// The longest ReconnectInterval a configuration may give.
inline constexpr std::chrono::seconds kMaxReconnectInterval{3600};
// The longest MaxLatency a configuration may give.
inline constexpr std::chrono::seconds kMaxMaxLatency{86400};
// The highest CPU number a ReaderCPU may name (CPU_SETSIZE - 1).
inline constexpr int kMaxCPU = 1023;
// The highest ThrottlePerSecond and ThrottleBurst, and the longest
// ThrottleWait, a configuration may give.
inline constexpr int64_t kMaxThrottleRate = 1'000'000;
inline constexpr std::chrono::milliseconds kMaxThrottleWait{60'000};

// Whether `id` can name a session: it names the session's files in the
// store directory, so 1 to 64 of A-Z a-z 0-9 _ . - and no leading '.'.
bool isValidSessionID(std::string_view id);

// Looks up one environment variable; null when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;

// The value of one variable as the configuration reads it: through `env`
// (the process environment when it is empty), null when the variable is
// unset or set to the empty text.
const char* lookupEnv(const EnvLookup& env, const std::string& name);

// The configuration the environment describes: FIX_STORE_DIR, and either the
// sessions file that FIX_SESSIONS_FILE names or the built-in table of four
// sessions (LMAX_PROD, LMAX_DEMO, RUZU1, RUZU2) with the RUZU_* variables,
// FIX_RECONNECT_INTERVAL, FIX_BUSY_POLL and FIX_READER_CPU; and
// FIX_QUEUE_WAIT (blocking, spin-yield or busy-spin) and FIX_LOG_CPU for
// either. Fails on a
// broken sessions file, with its path, line and key named, on a
// FIX_RECONNECT_INTERVAL that is not a number of seconds from 0 to 3600, on
// an unknown FIX_QUEUE_WAIT and on a FIX_READER_CPU or FIX_LOG_CPU that is
// not a CPU number.
// `env` defaults to the process environment.
Result<GatewayConfig> configFromEnvironment(const EnvLookup& env = {});

// Keeps of `config` only the sessions `ids` names, in their order: for a
// program that runs a few of the configured sessions, whose gateway then
// builds, loads and logs nothing of the others (the built-in table's venue
// placeholders among them). An ID that names no session is left out.
void keepOnlySessions(GatewayConfig& config, const std::vector<std::string>& ids);

// The sessions of a sessions file (TOML, one [[session]] table each).
// `env` resolves password_env and proxy_password_env.
Result<std::vector<SessionSettings>> loadSessionsFile(const std::string& path,
                                                      const EnvLookup& env = {});

}  // namespace fix
