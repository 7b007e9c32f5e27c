/*
 * Reaches a target through a proxy without being told which protocol the proxy speaks.
 * dialViaHTTPProxy tries SOCKS5 first and, if that fails, dials again and lets connectTunnel send
 * an HTTP CONNECT. readProxyResponse then collects the header block and tunnelAccepted judges it.
 * On success the caller gets a connected stream on which the next byte read is the target's own.
 */
#include "fix/transport/proxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>

#include "fix/base/log.h"
#include "fix/transport/proxy_response.h"
#include "fix/transport/socks5.h"

namespace fix {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The length of the longest tail of `s` that begins kHeaderEnd.
size_t partialHeaderEnd(std::string_view s) {
  // The longest match must win: a tail of "\r\n\r" gives 3, though its last "\r" alone would match
  // with 1 and make the next read too long. A complete header end is left to the caller, so k
  // starts at 3.
  for (size_t k = std::min(s.size(), kHeaderEnd.size() - 1); k > 0; --k) {
    if (s.ends_with(kHeaderEnd.substr(0, k))) return k;
  }
  return 0;
}

Result<std::shared_ptr<TcpStream>> connectTunnel(std::shared_ptr<TcpStream> conn,
                                                 const ProxyRoute& route,
                                                 const std::string& targetAddr,
                                                 const Timings& timings) {
  const std::string auth = basicCredentials(route.proxyUsername, route.proxyPassword);
  const std::string connectReq = fmt::format(
      "CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: Basic {1}\r\n"
      "User-Agent: OSKEN-FIX-Gateway/1.0\r\n\r\n",
      targetAddr, auth);
  logf("[FIX] Sending HTTP CONNECT request to tunnel to {}", targetAddr);

  conn->setWriteDeadline(deadlineIn(timings.httpProxy));
  if (auto w = conn->write(connectReq); !w) {
    conn->close();
    return fail(w.error().wrap("failed to send CONNECT request: {}"));
  }

  // Set once for the whole response, so a proxy that sends a byte at a time cannot stretch the
  // wait.
  conn->setReadDeadline(deadlineIn(timings.httpProxy));
  auto resp = readProxyResponse(*conn);
  if (!resp) {
    conn->close();
    return fail(resp.error().wrap("failed to read proxy response: {}"));
  }
  logf("[FIX] Proxy response: {}", std::string_view(resp->text).substr(0, 100));
  if (!tunnelAccepted(*resp)) {
    conn->close();
    return fail("proxy connection failed: {}", resp->text);
  }
  // The handshake deadlines would otherwise stay on the stream and cut off later traffic.
  conn->setDeadline(std::nullopt);
  logf("[FIX] HTTP tunnel established through proxy to {}", targetAddr);
  return conn;
}

}  // namespace

std::string basicCredentials(std::string_view user, std::string_view password) {
  const std::string plain = fmt::format("{}:{}", user, password);
  // EVP_EncodeBlock counts in int: longer text goes in pieces of whole
  // 3-byte groups, whose encodings join up. It ends each piece with a NUL.
  constexpr size_t kPiece = size_t{3} << 20;
  // Four characters per started group of 3 bytes, plus the final NUL: 4 bytes of text need 8 + 1.
  // The returned counts leave out the NUL, so each piece overwrites the one before it and the
  // resize drops the last.
  std::string out((plain.size() + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  for (size_t at = 0; at < plain.size(); at += kPiece) {
    const size_t n = std::min(kPiece, plain.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(plain.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

// Each read asks only for as many bytes as cannot run past the end of the
// header block.
Result<ProxyResponse> readProxyResponse(Stream& conn) {
  ProxyResponse resp;
  char buf[kHeaderEnd.size()];
  while (resp.text.size() < kMaxProxyResponse) {
    // After "\r\n" two bytes are asked for, after ordinary text four. Bytes taken beyond the
    // header would be lost to whoever reads the tunnel next. The result is at least 1 and fits
    // buf.
    const size_t want = std::min(kHeaderEnd.size() - partialHeaderEnd(resp.text),
                                 kMaxProxyResponse - resp.text.size());
    auto n = conn.read(std::span(buf, want));
    if (!n) {
      // A close after some bytes still returns them, with complete unset, so the caller can refuse
      // the tunnel and quote the text. Other errors, or a close before the first byte, are
      // returned as failures.
      if (resp.text.empty() || n.error().kind() != Error::Kind::kClosed) return fail(n.error());
      return resp;
    }
    resp.text.append(buf, *n);
    if (resp.text.ends_with(kHeaderEnd)) {
      resp.complete = true;
      return resp;
    }
  }
  return resp;
}

bool tunnelAccepted(const ProxyResponse& resp) {
  if (!resp.complete) return false;
  std::string_view statusLine(resp.text);
  statusLine = statusLine.substr(0, statusLine.find("\r\n"));
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence at least 12 characters; the size
  // test comes first because substr throws when its offset is past the end.
  return statusLine.size() >= 12 && statusLine.substr(9, 3) == "200";
}

Result<std::shared_ptr<TcpStream>> dialViaHTTPProxy(const ProxyRoute& route,
                                                    const Timings& timings) {
  const std::string proxyAddr = fmt::format("{}:{}", route.proxyHost, route.proxyPort);
  const std::string targetAddr = fmt::format("{}:{}", route.targetHost, route.targetPort);
  logf("[FIX] Connecting to proxy {}", proxyAddr);

  auto conn = dialTCP(route.proxyHost, route.proxyPort, timings.dial, route.cancel);
  if (!conn) return fail(conn.error().wrap("failed to connect to proxy: {}"));

  logf("[FIX] Attempting SOCKS5 handshake to tunnel to {}", targetAddr);
  const Socks5Target socksTarget{route.targetHost, route.targetPort, route.proxyUsername,
                                 route.proxyPassword};
  auto socks = attemptSocks5(**conn, socksTarget, timings.socks5);
  if (socks) {
    logf("[FIX] SOCKS5 tunnel established to {}", targetAddr);
    return conn;
  }
  logf("[FIX] SOCKS5 failed ({}), falling back to HTTP CONNECT", socks.error());
  (*conn)->close();

  // A new connection is needed because the old one has already carried SOCKS5 bytes, which an HTTP
  // proxy would take for the start of the request.
  conn = dialTCP(route.proxyHost, route.proxyPort, timings.dial, route.cancel);
  if (!conn) return fail(conn.error().wrap("failed to reconnect to proxy: {}"));
  return connectTunnel(std::move(*conn), route, targetAddr, timings);
}

}  // namespace fix
