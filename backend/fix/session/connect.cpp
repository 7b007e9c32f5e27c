// Connect attempts: one attempt opens the stream (direct, or through the
// proxy), upgrades it to TLS when asked, logs on and starts the session's
// tasks; the reconnect task repeats attempts for a lost session, with a
// growing wait between them, and subscribes its symbols again.
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "fix/base/log.h"
#include "fix/session/session.h"
#include "fix/transport/proxy.h"
#include "fix/transport/tcp.h"
#include "fix/transport/tls.h"

namespace fix {
namespace {

// Where the doubling of the wait between failed reconnect attempts stops,
// in seconds of the session's ReconnectInterval (a longer interval is never
// doubled).
constexpr int64_t kMaxReconnectWait = 60;

}  // namespace

bool LPSession::seriesCurrent(uint64_t series) {
  ReaderLock lock(mu);
  return reconnectSeries == series;
}

Result<void> LPSession::beginConnect() {
  if (Status == kLoggedIn || Status == kConnecting) return fail("session already {}", Status);
  tryHost(0);
  return {};
}

Result<uint64_t> LPSession::beginCallerConnect() {
  WriterLock lock(mu);
  if (auto ready = storeReady(); !ready) return fail(ready.error());
  if (auto begun = beginConnect(); !begun) return fail(begun.error());
  ++reconnectSeries;  // the caller's attempt takes the place of a pending reconnect
  // A Disconnect while the attempt dials or logs on ends it.
  return callerDisconnects;
}

Result<void> LPSession::storeReady() {
  const StoreLock::Attempt locked = storeLock.acquire();
  if (locked.contended) {
    logf("[FIX] Cannot connect {}: {}", settings_.ID, locked.problem);
    return fail("cannot connect {}: {}", settings_.ID, locked.problem);
  }
  if (outbound_.fenced()) {
    // Not while the fenced connection is still closing: reading the store
    // lifts the fence, and that connection's end would then send its Logout.
    if (conn || Status != kDisconnected) {
      return fail(
          "cannot connect {}: its connection is still closing after its store refused a write",
          settings_.ID);
    }
    // The store refused a write: the caller's Connect reads it afresh.
    logf("[FIX] The store of {} refused a write: reading it again", settings_.ID);
    readStore();
  } else if (!outbound_.keepsFiles()) {
    // Another process may have written the program's store since.
    if (Status == kDisconnected) readStore();
  } else if (locked.taken && outbound_.filesChangedSinceLoad()) {
    // Written since the gateway read it, by a process that held it then.
    logf("[FIX] The store of {} changed since it was read: reading it again", settings_.ID);
    readStore();
  }
  if (!storeRefusal.empty()) {
    logf("[FIX] Cannot log on: {}", storeRefusal);
    return fail(Error(storeRefusal));
  }
  if (!locked.held && !storeLockWarned) {
    // A store we cannot lock may still be written (saves say so when not):
    // the session goes on, without the guard against a second process.
    storeLockWarned = true;
    logf("[FIX] Could not lock the store of {}: {}; a second process on it would go unnoticed",
         settings_.ID, locked.problem);
  }
  return {};
}

const Endpoint* LPSession::endpointInUse() const {
  return hostInUse < 0 ? nullptr : &hosts[hostInUse];
}

void LPSession::tryHost(size_t index) {
  const Endpoint& h = hosts[index];
  // The primary's line is the one the session has always logged; a backup
  // says which one it is.
  const std::string backup = index == 0 ? std::string() : fmt::format(" (backup {})", index);
  if (h.UseProxy) {
    logf("[FIX] Connecting to {} at {}:{} via proxy {}:{}{}", settings_.Name, h.Host, h.Port,
         h.ProxyHost, h.ProxyPort, backup);
  } else {
    logf("[FIX] Connecting to {} at {}:{}{}", settings_.Name, h.Host, h.Port, backup);
  }
  hostInUse = static_cast<int>(index);
  setStatus(kConnecting);
}

bool LPSession::connect(std::optional<uint64_t> series, std::optional<uint64_t> callerDisconnects) {
  // An attempt that the caller ended (a Disconnect, or for a reconnect
  // series a newer Connect too) leaves the session to the caller: its
  // Disconnect set the status, and its Connect runs its own attempt.
  auto superseded = [&]() FIX_REQUIRES(mu) {
    return (series && reconnectSeries != *series) ||
           (callerDisconnects && this->callerDisconnects != *callerDisconnects);
  };
  // Close() and the gateway's end cancel the attempt: every stream it opens
  // is closed, which ends the step under way.
  auto cancel = std::make_shared<Cancellation>();
  {
    WriterLock lock(mu);
    attempt = cancel;
  }
  if (host_.closing()) cancel->cancel();

  // The primary first (beginConnect has logged it), then each backup while
  // the one before fails.
  for (size_t index = 0;; ++index) {
    if (index > 0) {
      WriterLock lock(mu);
      if (superseded()) return false;
      if (cancel->cancelled()) break;
      tryHost(index);
    }
    switch (connectHost(hosts[index], *cancel, superseded)) {
      case HostOutcome::kLoggedIn:
        return true;
      case HostOutcome::kSuperseded:
        return false;
      case HostOutcome::kFailed:
        break;
    }
    if (index + 1 == hosts.size()) break;
  }
  WriterLock lock(mu);
  if (!superseded()) setStatus(kDisconnected);
  return false;
}

LPSession::HostOutcome LPSession::connectHost(const Endpoint& h, Cancellation& cancel,
                                              const std::function<bool()>& superseded) {
  Result<std::shared_ptr<TcpStream>> dialed =
      h.UseProxy ? dialViaHTTPProxy(ProxyRoute{.proxyHost = h.ProxyHost,
                                               .proxyPort = h.ProxyPort,
                                               .proxyUsername = h.ProxyUsername,
                                               .proxyPassword = h.ProxyPassword,
                                               .targetHost = h.Host,
                                               .targetPort = h.Port,
                                               .cancel = &cancel},
                                    timings_)
                 : dialTCP(h.Host, h.Port, timings_.dial, &cancel);
  if (!dialed) {
    logf("[FIX] Failed to connect to {}: {}", settings_.Name, dialed.error());
    return HostOutcome::kFailed;
  }
  std::shared_ptr<TcpStream> tcp = *dialed;
  std::shared_ptr<Stream> stream = tcp;

  if (h.SSL) {
    logf("[FIX] Upgrading connection to TLS for {}", settings_.Name);
    auto tls = startTLS(tcp, h.Host, timings_.tlsHandshake, tlsOptionsOf(settings_));
    if (!tls) {
      logf("[FIX] TLS handshake failed for {}: {}", settings_.Name, tls.error());
      tcp->close();
      return HostOutcome::kFailed;
    }
    logf("[FIX] TLS handshake successful for {}", settings_.Name);
    stream = *tls;
  } else {
    tcp->applySessionTuning();
    logf("[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)");
  }

  auto conn = std::make_shared<Connection>(stream);
  {
    WriterLock lock(mu);
    if (superseded()) {
      stream->close();
      return HostOutcome::kSuperseded;
    }
    this->conn = conn;
    setStatus(kConnected);
  }
  logf("[FIX] TCP connected to {}", settings_.Name);

  auto logon = sendLogon();
  if (!logon) {
    logf("[FIX] Logon failed for {}: {}", settings_.Name, logon.error());
    stream->close();
    WriterLock lock(mu);
    if (this->conn == conn) {
      this->conn.reset();
      core_.connectionEnded();
    }
    return superseded() ? HostOutcome::kSuperseded : HostOutcome::kFailed;
  }
  {
    WriterLock lock(mu);
    if (superseded()) {
      stream->close();
      if (this->conn == conn) this->conn.reset();
      return HostOutcome::kSuperseded;
    }
    setStatus(kLoggedIn);
    attempt.reset();  // the connection is the session's now: Close() logs it out
    LastHeartbeat = std::chrono::system_clock::now();
  }
  logf("[FIX] Logged in to {}", settings_.Name);
  host_.startTask([self = shared_from_this(), conn, carried = std::move(*logon)]() mutable {
    self->readMessages(conn, std::move(carried));
  });
  return HostOutcome::kLoggedIn;
}

void LPSession::reconnectLoop(uint64_t series) {
  // A fenced session waits for the caller's Connect.
  auto current = [&] {
    return !host_.closing() && !outbound_.fenced() && seriesCurrent(series) && mayReconnect();
  };
  const int64_t interval = settings_.ReconnectInterval.count();
  const int64_t cap = std::max(interval, kMaxReconnectWait);
  int64_t wait = interval;
  for (int attempt = 1;; ++attempt) {
    bool started = false;
    if (current()) {
      logf("[FIX] Reconnecting to {} in {}s (attempt {})", settings_.Name, wait, attempt);
      const auto deadline = std::chrono::steady_clock::now() + timings_.reconnectSecond * wait;
      if (host_.waitUnlessUnwanted(deadline, current)) {
        WriterLock lock(mu);
        started = reconnectSeries == series && beginConnect().has_value();
      }
    }
    if (!started) {
      logf("[FIX] Reconnect to {} cancelled", settings_.Name);
      return;
    }
    bump(counters_.reconnectAttempts);
    if (connect(series)) {
      logf("[FIX] Reconnected to {} (attempt {})", settings_.Name, attempt);
      resubscribe(series);
      return;
    }
    wait = std::min(wait * 2, cap);
  }
}

void LPSession::noteMarketDataRequest(const std::string& symbol, const std::string& mdReqID) {
  WriterLock lock(mu);
  mdRequests[symbol] = mdReqID;
}

std::string LPSession::latestMarketDataRequest(const std::string& symbol) const {
  ReaderLock lock(mu);
  auto it = mdRequests.find(symbol);
  return it == mdRequests.end() ? std::string() : it->second;
}

std::string LPSession::forgetMarketDataRequest(const std::string& symbol,
                                               const std::function<bool(const std::string&)>& end) {
  WriterLock lock(mu);
  auto it = mdRequests.find(symbol);
  if (it == mdRequests.end() || !end(it->second)) return {};
  std::string mdReqID = std::move(it->second);
  mdRequests.erase(it);
  return mdReqID;
}

void LPSession::resubscribe(uint64_t series) {
  // (symbol, MDReqID) of each request to send again.
  const auto active = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    ReaderLock lock(mu);
    for (const auto& [symbol, mdReqID] : mdRequests) {
      if (host_.subscribed(mdReqID)) out.emplace_back(symbol, mdReqID);
    }
    return out;
  }();
  auto latest = [&](const std::string& symbol) { return latestMarketDataRequest(symbol); };
  size_t sent = 0;
  for (const auto& [symbol, old] : active) {
    // The caller has taken the session over, or subscribed the symbol again.
    if (!seriesCurrent(series)) break;
    if (latest(symbol) != old) continue;
    auto mdReqID = host_.subscribe(settings_.ID, symbol);
    // The old request ended with its connection once a new one replaced it
    // (even one whose write failed: the next reconnect sends that one).
    if (latest(symbol) != old) host_.unsubscribed(old);
    if (!mdReqID) {
      logf("[FIX] Resubscribing {} on {} failed: {}", symbol, settings_.Name, mdReqID.error());
      break;  // the connection is gone again; its loss starts a new reconnect
    }
    ++sent;
  }
  if (sent > 0) logf("[FIX] Resubscribed {} symbol(s) on {}", sent, settings_.Name);
}

}  // namespace fix
