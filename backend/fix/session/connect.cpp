// Connect attempts: one attempt opens the stream (direct, or through the
// proxy), upgrades it to TLS when asked, logs on and starts the session's
// tasks; the reconnect task repeats attempts for a lost session, with a
// growing wait between them, and subscribes its symbols again.
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "fix/base/log.h"
#include "fix/gateway_impl.h"
#include "fix/transport/proxy.h"
#include "fix/transport/tcp.h"
#include "fix/transport/tls.h"

namespace fix {
namespace {

// Where the doubling of the wait between failed reconnect attempts stops,
// in seconds of the session's ReconnectInterval (a longer interval is never
// doubled).
constexpr int64_t kMaxReconnectWait = 60;

// Whether `series` is still the session's reconnect series.
bool seriesCurrent(LPSession& s, uint64_t series) {
  ReaderLock lock(s.mu);
  return s.reconnectSeries == series;
}

}  // namespace

Result<void> GatewayImpl::beginConnect(LPSession& s) {
  if (s.Status == kLoggedIn || s.Status == kConnecting) return fail("session already {}", s.Status);
  tryHost(s, 0);
  return {};
}

void GatewayImpl::tryHost(LPSession& s, size_t index) {
  const Endpoint& h = s.hosts[index];
  // The primary's line is the one the session has always logged; a backup
  // says which one it is.
  const std::string backup = index == 0 ? std::string() : fmt::format(" (backup {})", index);
  if (h.UseProxy) {
    logf("[FIX] Connecting to {} at {}:{} via proxy {}:{}{}", s.Name, h.Host, h.Port, h.ProxyHost,
         h.ProxyPort, backup);
  } else {
    logf("[FIX] Connecting to {} at {}:{}{}", s.Name, h.Host, h.Port, backup);
  }
  s.hostInUse = static_cast<int>(index);
  setStatus(s, kConnecting);
}

bool GatewayImpl::connectSession(const std::shared_ptr<LPSession>& sp,
                                 std::optional<uint64_t> series,
                                 std::optional<uint64_t> callerDisconnects) {
  LPSession& s = *sp;
  // An attempt that the caller ended (a Disconnect, or for a reconnect
  // series a newer Connect too) leaves the session to the caller: its
  // Disconnect set the status, and its Connect runs its own attempt.
  auto superseded = [&]() FIX_REQUIRES(s.mu) {
    return (series && s.reconnectSeries != *series) ||
           (callerDisconnects && s.callerDisconnects != *callerDisconnects);
  };
  // Close() and the gateway's end cancel the attempt: every stream it opens
  // is closed, which ends the step under way.
  auto cancel = std::make_shared<Cancellation>();
  {
    WriterLock lock(s.mu);
    s.attempt = cancel;
  }
  if (closing_) cancel->cancel();

  // The primary first (beginConnect has logged it), then each backup while
  // the one before fails.
  for (size_t index = 0;; ++index) {
    if (index > 0) {
      WriterLock lock(s.mu);
      if (superseded()) return false;
      if (cancel->cancelled()) break;
      tryHost(s, index);
    }
    switch (connectHost(sp, s.hosts[index], *cancel, superseded)) {
      case HostOutcome::kLoggedIn:
        return true;
      case HostOutcome::kSuperseded:
        return false;
      case HostOutcome::kFailed:
        break;
    }
    if (index + 1 == s.hosts.size()) break;
  }
  WriterLock lock(s.mu);
  if (!superseded()) setStatus(s, kDisconnected);
  return false;
}

GatewayImpl::HostOutcome GatewayImpl::connectHost(const std::shared_ptr<LPSession>& sp,
                                                  const Endpoint& h, Cancellation& cancel,
                                                  const std::function<bool()>& superseded) {
  LPSession& s = *sp;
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
    logf("[FIX] Failed to connect to {}: {}", s.Name, dialed.error());
    return HostOutcome::kFailed;
  }
  std::shared_ptr<TcpStream> tcp = *dialed;
  std::shared_ptr<Stream> stream = tcp;

  if (h.SSL) {
    logf("[FIX] Upgrading connection to TLS for {}", s.Name);
    auto tls = startTLS(tcp, h.Host, timings_.tlsHandshake);
    if (!tls) {
      logf("[FIX] TLS handshake failed for {}: {}", s.Name, tls.error());
      tcp->close();
      return HostOutcome::kFailed;
    }
    logf("[FIX] TLS handshake successful for {}", s.Name);
    stream = *tls;
  } else {
    tcp->applySessionTuning();
    logf("[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)");
  }

  auto conn = std::make_shared<Connection>(stream);
  {
    WriterLock lock(s.mu);
    if (superseded()) {
      stream->close();
      return HostOutcome::kSuperseded;
    }
    s.conn = conn;
    setStatus(s, kConnected);
  }
  logf("[FIX] TCP connected to {}", s.Name);

  auto logon = sendLogon(s);
  if (!logon) {
    logf("[FIX] Logon failed for {}: {}", s.Name, logon.error());
    stream->close();
    WriterLock lock(s.mu);
    if (s.conn == conn) s.conn.reset();
    return superseded() ? HostOutcome::kSuperseded : HostOutcome::kFailed;
  }
  {
    WriterLock lock(s.mu);
    if (superseded()) {
      stream->close();
      if (s.conn == conn) s.conn.reset();
      return HostOutcome::kSuperseded;
    }
    setStatus(s, kLoggedIn);
    s.attempt.reset();  // the connection is the session's now: Close() logs it out
    s.LastHeartbeat = std::chrono::system_clock::now();
  }
  logf("[FIX] Logged in to {}", s.Name);
  startTask([this, sp, conn, carried = std::move(*logon)]() mutable {
    readMessages(sp, conn, std::move(carried));
  });
  return HostOutcome::kLoggedIn;
}

void GatewayImpl::reconnectLoop(const std::shared_ptr<LPSession>& sp, uint64_t series) {
  LPSession& s = *sp;
  auto current = [&] { return !closing_ && seriesCurrent(s, series) && mayReconnect(s); };
  const int64_t interval = s.ReconnectInterval.count();
  const int64_t cap = std::max(interval, kMaxReconnectWait);
  int64_t wait = interval;
  for (int attempt = 1;; ++attempt) {
    bool started = false;
    if (current()) {
      logf("[FIX] Reconnecting to {} in {}s (attempt {})", s.Name, wait, attempt);
      const auto deadline = std::chrono::steady_clock::now() + timings_.reconnectSecond * wait;
      if (waitUnlessUnwanted(deadline, current)) {
        WriterLock lock(s.mu);
        started = s.reconnectSeries == series && beginConnect(s).has_value();
      }
    }
    if (!started) {
      logf("[FIX] Reconnect to {} cancelled", s.Name);
      return;
    }
    bump(s.counters.reconnectAttempts);
    if (connectSession(sp, series)) {
      logf("[FIX] Reconnected to {} (attempt {})", s.Name, attempt);
      resubscribe(s, series);
      return;
    }
    wait = std::min(wait * 2, cap);
  }
}

void GatewayImpl::resubscribe(LPSession& s, uint64_t series) {
  // (symbol, MDReqID) of each request to send again.
  const auto active = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    ReaderLock sessionLock(s.mu);
    ReaderLock lock(mu);
    for (const auto& [symbol, mdReqID] : s.mdRequests) {
      if (mdSubscriptions.contains(mdReqID)) out.emplace_back(symbol, mdReqID);
    }
    return out;
  }();
  // The MDReqID of the session's latest request for the symbol.
  auto latest = [&](const std::string& symbol) {
    ReaderLock lock(s.mu);
    auto it = s.mdRequests.find(symbol);
    return it == s.mdRequests.end() ? std::string() : it->second;
  };
  size_t sent = 0;
  for (const auto& [symbol, old] : active) {
    // The caller has taken the session over, or subscribed the symbol again.
    if (!seriesCurrent(s, series)) break;
    if (latest(symbol) != old) continue;
    auto mdReqID = SubscribeMarketData(s.ID, symbol);
    // The old request ended with its connection once a new one replaced it
    // (even one whose write failed: the next reconnect sends that one).
    if (latest(symbol) != old) {
      WriterLock lock(mu);
      mdSubscriptions.erase(old);
    }
    if (!mdReqID) {
      logf("[FIX] Resubscribing {} on {} failed: {}", symbol, s.Name, mdReqID.error());
      break;  // the connection is gone again; its loss starts a new reconnect
    }
    ++sent;
  }
  if (sent > 0) logf("[FIX] Resubscribed {} symbol(s) on {}", sent, s.Name);
}

}  // namespace fix
