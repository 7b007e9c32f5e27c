// fix_bridge's own settings: where NATS is, how it is reached, which
// sessions to connect, and how long the streams keep things. Read from the
// environment and from a [bridge] table of the sessions file; a variable
// that is set wins over the table. Plain values.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fix/base/error.h"
#include "fix/config.h"

namespace fix::bridge {

struct Settings {
  // FIX_NATS_URL / nats_url: comma-separated; any of them, reconnecting to
  // the others.
  std::vector<std::string> natsURLs{"nats://127.0.0.1:4222"};
  // FIX_BRIDGE_SESSIONS / sessions: the sessions to connect; required.
  std::vector<std::string> sessions;
  // FIX_BRIDGE_REPLICAS / replicas: of every stream and of the bucket, 1 to 5.
  int replicas = 1;
  // FIX_BRIDGE_EVENTS_MAX_AGE / events_max_age: seconds FIX_EVENTS keeps an
  // event, at least 60.
  std::chrono::seconds eventsMaxAge{7 * 24 * 3600};
  // FIX_BRIDGE_ORDERS_TTL / orders_ttl: seconds the bucket keeps a ClOrdID,
  // at least 60.
  std::chrono::seconds ordersTTL{7 * 24 * 3600};
  // FIX_BRIDGE_PENDING_WAIT / pending_wait: seconds an order left pending
  // by an earlier run waits for the execution report that its
  // OrderStatusRequest asks for; none by then counts as not sent. 1 to 3600.
  std::chrono::seconds pendingWait{10};
  // FIX_BRIDGE_NATS_WAIT / nats_wait: seconds the start waits for NATS and
  // JetStream to be ready (a server still starting, a cluster without a
  // quorum or a metadata leader); none (the default) waits for ever, 0 not
  // at all.
  std::optional<std::chrono::seconds> natsWait;
  // FIX_NATS_USER + FIX_NATS_PASSWORD / nats_user + nats_password_env
  // (the variable holding the password), or FIX_NATS_CREDS / nats_creds (a
  // credentials file); not both.
  std::string user;
  std::string password;
  std::string credsFile;
  // FIX_NATS_CA / nats_ca: TLS to NATS, verified against this CA file.
  std::string caFile;
  // Not read here: each session's heartbeat interval (HeartBtInt), the
  // longest a logged-on session's status goes unpublished. 30 s for a
  // session not named.
  std::map<std::string, std::chrono::seconds> heartbeats;
  // FIX_BRIDGE_HA: "true" keeps each session's numbers and messages in the
  // stream FIX_SESSIONS (jetstream_store.h) instead of the store files.
  bool ha = false;
  // FIX_BRIDGE_INSTANCE: names this process in what it writes there; the
  // host name and process ID by default.
  std::string instance;
  // FIX_BRIDGE_LEASE_TTL: seconds a session's lease lasts unrenewed, 5 to
  // 3600.
  std::chrono::seconds leaseTTL{10};
};

// The duplicate window of FIX_EVENTS: a day, within the stream's MaxAge
// (nats-server refuses a longer one).
std::chrono::seconds duplicateWindow(const Settings& s);

// The settings from `env` (the process environment when empty) and, when
// FIX_SESSIONS_FILE names one, its [bridge] table. Fails with the variable or
// the file, line and key that are wrong.
Result<Settings> loadSettings(const EnvLookup& env = {});

}  // namespace fix::bridge
