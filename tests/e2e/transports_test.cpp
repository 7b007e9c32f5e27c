// The whole check over each transport the gateway supports: through real
// microsocks and tinyproxy, and over TLS by host name and by IP address.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/counterparty.h"
#include "support/env.h"
#include "support/process.h"
#include "support/proxies.h"
#include "support/tls_server.h"

namespace fix::testing {
namespace {

// Runs the check up to its first quote over each transport and looks for the same two prices each
// time, plus the log lines peculiar to that transport. A test sets up the far side first, because
// the child's environment needs its port, then starts the child. Over plain sockets and proxies
// the test itself answers through servePlain; over TLS the server is given serveTls as its
// handler. Both send these fields, and expectQuote checks for their prices, so the two must change
// together.
const std::string kSnapshotFields =
    "55=EURUSD|268=2|269=0|270=1.08512|271=1000000|269=1|270=1.08534|271=500000|";

std::map<std::string, std::string> baseEnv(const TempDir& dir, int port) {
  std::map<std::string, std::string> e;
  for (const auto& [k, v] : gatewayEnv(dir.path(), port)) e[k] = v.value_or("");
  return e;
}

// Serves one session over a plain socket: Logon answered, the request
// answered with a snapshot.
void servePlain(Counterparty& peer) {
  // A failed ASSERT leaves this function but not the test, which goes on to expectQuote and fails
  // there with the child's output.
  ASSERT_TRUE(peer.acceptLogon().has_value());
  auto request = peer.readType("V", std::chrono::seconds(15));
  ASSERT_TRUE(request.has_value());
  peer.sendMsg("W", "262=" + std::string(extractTag(*request, "262")) + "|" + kSnapshotFields);
}

// The same over TLS, on the server side of an accepted session.
void serveTls(SSL* ssl) {
  // It is kept for the whole session, so the Logon and the snapshot are built by the same object
  // with its running sequence number.
  Counterparty proto;  // builds the messages
  std::string data;
  std::vector<std::string_view> parts;
  char buf[4096];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    // Zero or less means the session was closed or failed; either way there is nobody left to
    // answer.
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    splitFIXMessages(data, parts);
    // The parts are views into data, so an unfinished tail is copied out here before data is
    // overwritten at the end of the pass.
    std::string rest;
    for (auto part : parts) {
      // A read can end inside a message: after a whole Logon and half a request, the Logon is
      // answered now and the half waits for the next read.
      if (!isCompleteMessage(part)) {
        rest = std::string(part);
        break;
      }
      // Types other than Logon and MarketDataRequest leave this empty, and nothing is sent for
      // them.
      std::string reply;
      if (extractTag(part, "35") == "A") reply = proto.make("A", "98=0|108=30|");
      if (extractTag(part, "35") == "V")
        reply =
            proto.make("W", "262=" + std::string(extractTag(part, "262")) + "|" + kSnapshotFields);
      if (!reply.empty() && SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0)
        return;
    }
    data = rest;
  }
}

void expectQuote(ChildProcess& p) {
  ASSERT_TRUE(p.waitForLine("✅ Test complete!", std::chrono::seconds(15))) << p.output();
  EXPECT_NE(p.output().find("[FIX] Logged in to RUZU Market Data Feed"), std::string::npos);
  EXPECT_NE(p.output().find("   Bid: 1.08512 | Ask: 1.08534"), std::string::npos);
}

TEST(TransportsEndToEnd, ThroughMicrosocks) {
  TempDir dir;
  Counterparty peer;
  Microsocks proxy("gw-user", "gw-pass");
  auto env = baseEnv(dir, peer.port());
  env["RUZU_USE_PROXY"] = "true";
  // The child dials this port, while the counterparty's port set by baseEnv remains the target it
  // asks the proxy to reach.
  env["RUZU_PROXY_PORT"] = std::to_string(proxy.port());
  env["RUZU_PROXY_USERNAME"] = "gw-user";
  env["RUZU_PROXY_PASSWORD"] = "gw-pass";
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env);
  servePlain(peer);
  expectQuote(p);
  EXPECT_NE(p.output().find("[FIX] SOCKS5 tunnel established to 127.0.0.1:"), std::string::npos);
  // A tunnel is plain TCP: the socket settings apply.
  EXPECT_NE(p.output().find("[FIX] TCP optimizations applied"), std::string::npos);
}

TEST(TransportsEndToEnd, ThroughTinyproxyAfterSocks5Fails) {
  TempDir dir;
  Counterparty peer;
  // The proxy takes the counterparty's port, so the counterparty has to exist first.
  Tinyproxy proxy("gw-user", "gw-pass", {peer.port()});
  auto env = baseEnv(dir, peer.port());
  env["RUZU_USE_PROXY"] = "true";
  env["RUZU_PROXY_PORT"] = std::to_string(proxy.port());
  env["RUZU_PROXY_USERNAME"] = "gw-user";
  env["RUZU_PROXY_PASSWORD"] = "gw-pass";
  // tinyproxy never answers a SOCKS5 greeting: the fallback waits out the
  // SOCKS5 deadline, so this run uses timings divided by 4, not 10.
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {"4"}, env);
  servePlain(peer);
  expectQuote(p);
  // The quote alone would not show which way it came; this line proves that SOCKS5 was tried and
  // given up first.
  EXPECT_NE(p.output().find("falling back to HTTP CONNECT"), std::string::npos);
  EXPECT_NE(p.output().find("[FIX] HTTP tunnel established through proxy to 127.0.0.1:"),
            std::string::npos);
}

// The name becomes the test's suffix, host is what the child dials, and goodCert picks both the
// server's certificate and the expected outcome.
struct TlsCase {
  const char* name;
  const char* host;
  bool goodCert;
};

class TlsEndToEnd : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsEndToEnd, LogsInOrRefusesTheCertificate) {
  const auto& pki = TestPki::get();  // points SSL_CERT_FILE at the test CA
  TlsServer server(GetParam().goodCert ? pki.localhost : pki.otherName, serveTls);
  TempDir dir;
  auto env = baseEnv(dir, server.port());
  env["RUZU_SSL"] = "true";
  // The certificate is checked against this value, so the one localhost certificate has to be
  // accepted for the name and for the IP address.
  env["RUZU_HOST"] = GetParam().host;
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env);
  if (GetParam().goodCert) {
    expectQuote(p);
    EXPECT_NE(p.output().find("[FIX] TLS handshake successful for RUZU Market Data Feed"),
              std::string::npos);
    // Unlike the SOCKS5 tunnel, a TLS session must not report the socket settings.
    EXPECT_EQ(p.output().find("TCP optimizations"), std::string::npos);
  } else {
    // A refused certificate ends the child just as a missing logon does, with status 1.
    auto status = p.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(p.output().find("[FIX] TLS handshake failed for RUZU Market Data Feed: "),
              std::string::npos)
        << p.output();
    EXPECT_NE(p.output().find("❌ Not logged in"), std::string::npos);
  }
}

// The last argument names each case by its name field, which googletest requires to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Hosts, TlsEndToEnd,
                         ::testing::Values(TlsCase{"ByName", "localhost", true},
                                           TlsCase{"ByIp", "127.0.0.1", true},
                                           TlsCase{"WrongName", "localhost", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fix::testing
