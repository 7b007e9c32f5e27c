// One connect attempt: open the stream (direct, or through the proxy),
// upgrade to TLS when asked, log on, and start the session's tasks.
#include <thread>

#include "fix/base/log.h"
#include "fix/gateway_impl.h"
#include "fix/transport/proxy.h"
#include "fix/transport/tcp.h"
#include "fix/transport/tls.h"

namespace fix {

void GatewayImpl::connectSession(const std::shared_ptr<LPSession>& sp) {
  LPSession& s = *sp;
  auto setStatus = [&](const char* status) {
    WriterLock lock(s.mu);
    s.Status = status;
  };

  Result<std::shared_ptr<TcpStream>> dialed =
      s.UseProxy ? dialViaHTTPProxy(ProxyRoute{.proxyHost = s.ProxyHost,
                                               .proxyPort = s.ProxyPort,
                                               .proxyUsername = s.ProxyUsername,
                                               .proxyPassword = s.ProxyPassword,
                                               .targetHost = s.Host,
                                               .targetPort = s.Port},
                                    timings_)
                 : dialTCP(s.Host, s.Port, timings_.dial);
  if (!dialed) {
    logf("[FIX] Failed to connect to {}: {}", s.Name, dialed.error());
    setStatus(kDisconnected);
    return;
  }
  std::shared_ptr<TcpStream> tcp = *dialed;
  std::shared_ptr<Stream> conn = tcp;

  if (s.SSL) {
    logf("[FIX] Upgrading connection to TLS for {}", s.Name);
    auto tls = startTLS(tcp, s.Host, timings_.tlsHandshake);
    if (!tls) {
      logf("[FIX] TLS handshake failed for {}: {}", s.Name, tls.error());
      tcp->close();
      setStatus(kDisconnected);
      return;
    }
    logf("[FIX] TLS handshake successful for {}", s.Name);
    conn = *tls;
  } else {
    tcp->applySessionTuning();
    logf("[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)");
  }

  {
    WriterLock lock(s.mu);
    s.conn = conn;
    s.Status = kConnected;
  }
  logf("[FIX] TCP connected to {}", s.Name);

  auto logon = sendLogon(s);
  if (!logon) {
    logf("[FIX] Logon failed for {}: {}", s.Name, logon.error());
    conn->close();
    WriterLock lock(s.mu);
    s.Status = kDisconnected;
    if (s.conn == conn) s.conn.reset();
    return;
  }
  {
    WriterLock lock(s.mu);
    s.Status = kLoggedIn;
    s.LastHeartbeat = std::chrono::system_clock::now();
  }
  logf("[FIX] Logged in to {}", s.Name);
  startTask([this, sp, conn] { heartbeatLoop(sp, conn); });
  startTask([this, sp, conn, carried = std::move(*logon)]() mutable {
    readMessages(sp, conn, std::move(carried));
  });
}

}  // namespace fix
