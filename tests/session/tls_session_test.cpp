// A session with a client certificate, logging on to the scripted
// counterparty behind a real TLS server that requires one from the test CA:
// directly and through microsocks and tinyproxy, with an encrypted key whose passphrase
// comes from the environment, refused without the right certificate; and
// the files checked when the gateway is built and again at each connect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fix/transport/tls.h"
#include "support/gateway_fixture.h"
#include "support/proxies.h"
#include "support/tls_server.h"

namespace fix::testing {
namespace {

constexpr const char* kLoggedIn = "[FIX] Logged in to RUZU Market Data Feed";

class TlsSessionTest : public GatewayFixture {
 protected:
  // Writes a file into the store's directory with the given mode.
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir.file(name);
    writeFile(path, content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // RUZU2 over TLS to the server, presenting `cert` when it is given.
  void useTls(GatewayConfig& c, const CertKey* cert, const std::string& host = "localhost") {
    SessionSettings& s = c.Sessions[0];
    s.Host = host;
    s.Port = server.port();
    s.SSL = true;
    if (cert != nullptr) {
      s.TLSCertFile = file("desk.pem", cert->certPem);
      s.TLSKeyFile = file("desk.key", cert->keyPem);
    }
  }

  const TestPki& pki = TestPki::get();
  // Requires a client certificate from the test CA and relays each session
  // to the counterparty.
  TlsServer server{pki.localhost, TlsServer::relayTo(peer.port()),
                   TlsServerOptions{.clientCaPem = pki.caPem}};
};

TEST_F(TlsSessionTest, LogsOnWithItsCertificate) {
  makeGateway([&](GatewayConfig& c) { useTls(c, &pki.client); });
  logIn();
  EXPECT_TRUE(log.contains("[FIX] TLS handshake successful for RUZU Market Data Feed"));
  EXPECT_EQ(server.lastClientName(), "test client");
  EXPECT_EQ(status(), "LOGGED_IN");
}

enum class ProxyKind { kSocks5, kHttpConnect };

class TlsSessionThroughAProxy : public TlsSessionTest,
                                public ::testing::WithParamInterface<ProxyKind> {};

// TLS runs end to end inside the tunnel: the certificate still reaches the
// server. The target is an IPv4 address, which SOCKS5 needs; tinyproxy
// never answers SOCKS5, so its case waits out that step's deadline first.
TEST_P(TlsSessionThroughAProxy, LogsOnWithItsCertificate) {
  std::unique_ptr<Microsocks> socks;
  std::unique_ptr<Tinyproxy> http;
  int proxyPort = 0;
  if (GetParam() == ProxyKind::kSocks5) {
    socks = std::make_unique<Microsocks>("gw-user", "gw-pass");
    proxyPort = socks->port();
  } else {
    http = std::make_unique<Tinyproxy>("gw-user", "gw-pass", std::vector<int>{server.port()});
    proxyPort = http->port();
  }
  makeGateway([&](GatewayConfig& c) {
    useTls(c, &pki.client, "127.0.0.1");
    useProxy(c, proxyPort);
    c.Sessions[0].ProxyUsername = "gw-user";
    c.Sessions[0].ProxyPassword = "gw-pass";
  });
  logIn();
  EXPECT_TRUE(log.contains(GetParam() == ProxyKind::kSocks5
                               ? "[FIX] SOCKS5 tunnel established to 127.0.0.1:"
                               : "[FIX] HTTP tunnel established through proxy to 127.0.0.1:"));
  EXPECT_TRUE(log.contains("[FIX] TLS handshake successful for RUZU Market Data Feed"));
  EXPECT_EQ(server.lastClientName(), "test client");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TlsSessionThroughAProxy,
                         ::testing::Values(ProxyKind::kSocks5, ProxyKind::kHttpConnect),
                         [](const auto& info) {
                           return std::string(info.param == ProxyKind::kSocks5 ? "Socks5"
                                                                               : "HttpConnect");
                         });

// The passphrase is named by the sessions file and read from the
// environment; it is in no log line and in no file of the store.
TEST_F(TlsSessionTest, EncryptedKeyWithThePassphraseFromTheEnvironment) {
  const std::string passphrase = "c0rrect-horse-battery";
  const std::string sessions =
      file("sessions.toml",
           fmt::format(
               R"([[session]]
id = "RUZU2"
name = "RUZU Market Data Feed"
host = "localhost"
port = {}
sender_comp_id = "RUZU2"
target_comp_id = "RUZU"
tls = true
tls_cert_file = "{}"
tls_key_file = "{}"
tls_key_password_env = "DESK_KEY_PASSPHRASE"
)",
               server.port(), file("desk.pem", pki.client.certPem),
               file("desk.key", encryptedKeyPem(pki.client.keyPem, passphrase, KeyFormat::kPkcs8))),
           0644);
  ScopedEnv env(gatewayEnv(dir.path(), peer.port()));
  env.set("FIX_SESSIONS_FILE", sessions);
  env.set("DESK_KEY_PASSPHRASE", passphrase);
  auto config = configFromEnvironment();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  auto made = newGatewayImpl(*config, fastTimings());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  gw = *made;
  s = gw->session("RUZU2");

  logIn();
  EXPECT_EQ(server.lastClientName(), "test client");
  ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(passphrase), std::string::npos) << line;
  }
  for (const char* name : {"RUZU2.msgs", "RUZU2.seqnums"}) {
    EXPECT_EQ(readFile(dir.file(name)).value_or("").find(passphrase), std::string::npos) << name;
  }
}

struct RefusalCase {
  const char* name;
  const CertKey TestPki::*cert;  // null: none presented
  std::string wantInLog;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class TlsSessionRefused : public TlsSessionTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// Over TLS 1.3 the server's verdict on the certificate comes after the
// client's handshake, so the Logon's read is what fails; the counterparty
// behind the server is never reached.
TEST_P(TlsSessionRefused, WithoutTheRightCertificate) {
  const auto& c = GetParam();
  makeGateway([&](GatewayConfig& cfg) { useTls(cfg, c.cert ? &(pki.*c.cert) : nullptr); });
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(log.waitFor("[FIX] Logon failed for RUZU Market Data Feed: ")) << c.name;
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
  EXPECT_TRUE(log.contains(c.wantInLog)) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains(kLoggedIn));
  EXPECT_FALSE(peer.accept(std::chrono::milliseconds(100)));
  EXPECT_EQ(server.handshakes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsSessionRefused,
    ::testing::Values(RefusalCase{"NoCertificate", nullptr,
                                  "failed to read logon response: tls: tlsv13 alert certificate "
                                  "required (the server asked for a client certificate, and "
                                  "none is set)"},
                      RefusalCase{"CertificateOfAnotherCA", &TestPki::strangerClient,
                                  "failed to read logon response: tls: tlsv1 alert unknown ca"}),
    [](const auto& info) { return std::string(info.param.name); });

// What is wrong with the files stops the gateway from being built, with
// the session named.
TEST_F(TlsSessionTest, BrokenFilesStopTheGatewayBeforeItConnects) {
  struct Case {
    const char* name;
    void (*adjust)(SessionSettings&);
    std::string wantError;  // after `session "RUZU2": `; {key} is the key file
  };
  const Case cases[] = {
      {"KeyReadableByOthers", [](SessionSettings& s) { ::chmod(s.TLSKeyFile.c_str(), 0644); },
       "tls key file {key} has permissions 0644: a private key must not be accessible by group or "
       "others (chmod 600 it)"},
      {"PassphraseForAPlainKeyIsFine", [](SessionSettings& s) { s.TLSKeyPassword = "unused"; }, ""},
      {"VersionUnknown", [](SessionSettings& s) { s.TLSMinVersion = "1.4"; },
       "tls min version must be \"1.2\" or \"1.3\", not \"1.4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayConfig config = testConfig();
    useTls(config, &pki.client);
    c.adjust(config.Sessions[0]);
    std::string want = c.wantError;
    if (const size_t at = want.find("{key}"); at != std::string::npos) {
      want.replace(at, 5, config.Sessions[0].TLSKeyFile);
    }
    auto made = newGatewayImpl(config, fastTimings());
    if (want.empty()) {
      EXPECT_TRUE(made.has_value()) << made.error().message();
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().message(), "session \"RUZU2\": " + want);
    }
  }

  // Set where no host uses TLS, they would be ignored.
  GatewayConfig plain = testConfig();
  plain.Sessions[0].TLSCAFile = file("ca.pem", pki.caPem);
  auto made = newGatewayImpl(plain, fastTimings());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(),
            "session \"RUZU2\" has TLS settings, but none of its hosts uses TLS");
}

// The files are read again at each connect: one gone since the gateway
// was built fails that attempt, with its name.
TEST_F(TlsSessionTest, KeyGoneSinceTheStartFailsTheConnect) {
  makeGateway([&](GatewayConfig& c) { useTls(c, &pki.client); });
  const std::string key = gw->session("RUZU2")->settings().TLSKeyFile;
  ASSERT_EQ(std::remove(key.c_str()), 0);
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  EXPECT_TRUE(log.waitFor("[FIX] TLS handshake failed for RUZU Market Data Feed: tls key file " +
                          key + ": No such file or directory"));
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
}

}  // namespace
}  // namespace fix::testing
