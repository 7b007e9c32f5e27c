// The proxy tunnel through real proxies started by the test: microsocks
// (SOCKS5 with username/password) and tinyproxy (HTTP CONNECT with Basic
// authorization, silent to a SOCKS5 greeting), to a peer on loopback, with
// and without TLS inside the tunnel.
#include <gtest/gtest.h>

#include <future>

#include "fix/transport/proxy.h"
#include "fix/transport/tls.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/proxies.h"
#include "support/stream_read.h"
#include "support/tls_server.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using testing::readExactly;

const std::string kFirstFixBytes =
    "8=FIX.4.4\x01"
    "9=65\x01"
    "35=A\x01";
const std::string kUser = "fixuser";
const std::string kPass = "s3cret-pass";

Timings shortTimings() {
  Timings t;
  t.dial = 2s;
  t.socks5 = 300ms;  // tinyproxy never answers the greeting
  t.httpProxy = 2s;
  return t;
}

enum class Kind { kMicrosocks, kTinyproxy };

// Starts a proxy of the given kind, allowing CONNECT to targetPort.
struct RealProxy {
  RealProxy(Kind kind, int targetPort) {
    if (kind == Kind::kMicrosocks) {
      socks = std::make_unique<testing::Microsocks>(kUser, kPass);
    } else {
      http = std::make_unique<testing::Tinyproxy>(kUser, kPass, std::vector<int>{targetPort});
    }
  }
  int port() const { return socks ? socks->port() : http->port(); }

  std::unique_ptr<testing::Microsocks> socks;
  std::unique_ptr<testing::Tinyproxy> http;
};

ProxyRoute routeTo(int proxyPort, int targetPort, std::string pass = kPass) {
  return {"127.0.0.1", proxyPort, kUser, std::move(pass), "127.0.0.1", targetPort};
}

struct ProxyCase {
  const char* name;
  Kind kind;
  std::string wantTunnelLine;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class RealTunnel : public ::testing::TestWithParam<ProxyCase> {
 protected:
  testing::LogCapture log_;
};

// The counterparty speaks first, as soon as the proxy connects it: its
// bytes must be the first the client reads, with no proxy reply in front.
TEST_P(RealTunnel, CarriesBytesBothWays) {
  testing::Listener counterparty;
  RealProxy proxy(GetParam().kind, counterparty.port());
  const auto route = routeTo(proxy.port(), counterparty.port());
  auto client =
      std::async(std::launch::async, [&] { return dialViaHTTPProxy(route, shortTimings()); });
  auto peer = counterparty.accept(5s);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->send(kFirstFixBytes));
  auto tunnel = client.get();
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message();
  EXPECT_FALSE((*tunnel)->readDeadline().has_value());
  EXPECT_FALSE((*tunnel)->writeDeadline().has_value());

  EXPECT_EQ(readExactly(**tunnel, kFirstFixBytes.size()), kFirstFixBytes);
  ASSERT_TRUE((*tunnel)->write("35=0\x01"));
  EXPECT_EQ(peer->recvExactly(5), "35=0\x01");
  EXPECT_TRUE(
      log_.contains(fmt::format(fmt::runtime(GetParam().wantTunnelLine), counterparty.port())));
}

// TLS runs end to end with the counterparty, inside the tunnel.
TEST_P(RealTunnel, CarriesTls) {
  const auto& pki = testing::TestPki::get();
  testing::TlsServer counterparty(pki.localhost);
  RealProxy proxy(GetParam().kind, counterparty.port());
  auto tunnel = dialViaHTTPProxy(routeTo(proxy.port(), counterparty.port()), shortTimings());
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message();
  auto tls = startTLS(*tunnel, "127.0.0.1", 2s);
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  ASSERT_TRUE((*tls)->write(kFirstFixBytes));
  EXPECT_EQ(readExactly(**tls, kFirstFixBytes.size()), kFirstFixBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, RealTunnel,
    ::testing::Values(ProxyCase{"Microsocks", Kind::kMicrosocks,
                                "[FIX] SOCKS5 tunnel established to 127.0.0.1:{}"},
                      ProxyCase{"Tinyproxy", Kind::kTinyproxy,
                                "[FIX] HTTP tunnel established through proxy to 127.0.0.1:{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealTinyproxy, FallsBackAfterTheSilentGreeting) {
  testing::LogCapture log;
  testing::Listener counterparty;
  testing::Tinyproxy proxy(kUser, kPass, {counterparty.port()});
  auto tunnel = dialViaHTTPProxy(routeTo(proxy.port(), counterparty.port()), shortTimings());
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message();
  EXPECT_TRUE(
      log.contains("[FIX] SOCKS5 failed (socks5 auth selection read failed: read: i/o timeout), "
                   "falling back to HTTP CONNECT"));
  EXPECT_TRUE(log.contains("[FIX] Proxy response: HTTP/1.0 200 Connection established"));
}

TEST(RealTinyproxy, WrongPasswordIsRefused) {
  testing::Listener counterparty;
  testing::Tinyproxy proxy(kUser, kPass, {counterparty.port()});
  auto tunnel =
      dialViaHTTPProxy(routeTo(proxy.port(), counterparty.port(), "wrong"), shortTimings());
  ASSERT_FALSE(tunnel.has_value());
  const std::string& msg = tunnel.error().message();
  EXPECT_TRUE(msg.starts_with("proxy connection failed: HTTP/1.0 401 Unauthorized\r\n")) << msg;
  EXPECT_TRUE(msg.ends_with("\r\n\r\n")) << msg;
  EXPECT_EQ(counterparty.accept(100ms), nullptr);
}

TEST(RealTinyproxy, PortNotAllowedIsRefused) {
  testing::Listener counterparty;
  testing::Tinyproxy proxy(kUser, kPass, {counterparty.port() == 1 ? 2 : 1});
  auto tunnel = dialViaHTTPProxy(routeTo(proxy.port(), counterparty.port()), shortTimings());
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_TRUE(tunnel.error().message().starts_with("proxy connection failed: HTTP/1.1 403 "))
      << tunnel.error().message();
}

// microsocks refuses the password; the HTTP CONNECT it then receives is no
// SOCKS5 greeting, so it answers with a SOCKS5 refusal and hangs up.
TEST(RealMicrosocks, WrongPasswordFallsBackAndFails) {
  testing::LogCapture log;
  testing::Listener counterparty;
  testing::Microsocks proxy(kUser, kPass);
  auto tunnel =
      dialViaHTTPProxy(routeTo(proxy.port(), counterparty.port(), "wrong"), shortTimings());
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth rejected: status "));
  EXPECT_EQ(log.count("[FIX] Sending HTTP CONNECT request"), 1u);
  EXPECT_TRUE(tunnel.error().message().starts_with("proxy connection failed: "))
      << tunnel.error().message();
  EXPECT_EQ(counterparty.accept(100ms), nullptr);
}

}  // namespace
}  // namespace fix
