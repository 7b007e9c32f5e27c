// The bridge between a gateway and NATS JetStream: its hand-over hook
// publishes each session's records, its status watchers publish each
// change of a session's status, and its request subscriptions serve
// fix.req.<session>.<op>. Threads: the sessions' readers run the hook, one
// thread per session watches its status, and libnats runs the request
// callbacks (one thread per session's subscription) and the ack callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/fix_bridge/settings.h"
#include "fix/gateway.h"

namespace fix::bridge {

class Bridge {
 public:
  virtual ~Bridge() = default;
  // The hook to set on the gateway before its first Connect.
  virtual std::shared_ptr<HandOverHook> hook() = 0;
  // Serves the configured sessions: their status and their requests (under
  // high availability, a session's requests once setActive says so).
  virtual Result<void> serve() = 0;
  // Under high availability: whether this instance is now the session's
  // active, and while active until when its last renewal of the lease lets
  // it count itself so (told again at each renewal). Only the active
  // subscribes to the session's requests, so a standby never answers one;
  // it unsubscribes as it stops being active. Only the active publishes the
  // session's status.
  virtual void setActive(const std::string& sessionID, bool active,
                         std::chrono::steady_clock::time_point until) = 0;
  // Stops serving requests, closes the gateway, waits for the last acks
  // and drains NATS. Once.
  virtual void stop() = 0;
  // The bridge's metric families for /metrics (stats.h); safe from any
  // thread, and usable after the bridge is gone.
  virtual std::function<std::string()> metrics() const = 0;
};

// How the start waits between its tries: false when it should give up (a
// stop was asked for meanwhile). The default sleeps.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// Connects to NATS and creates (or updates) the streams and the bucket.
// While no server answers or JetStream cannot act yet (no quorum, no
// metadata leader), it logs that it waits and tries again with a growing
// pause, for as long as settings.natsWait allows. Fails with what NATS said.
Result<std::unique_ptr<Bridge>> startBridge(const Settings& settings,
                                            std::shared_ptr<FIXGateway> gateway,
                                            const Pause& pause = {});

}  // namespace fix::bridge
