// The TLS client's own settings against a real OpenSSL server on loopback,
// with certificates from a CA made at test time: a client certificate for a
// server that requires one (over TLS 1.2 and 1.3, where the refusal comes
// at different moments), encrypted keys, the files and keys refused before
// anything is sent, a CA file trusted in place of the system's roots, and
// the lowest version.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "fix/transport/tls.h"
#include "support/env.h"
#include "support/tls_server.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using testing::CertKey;
using testing::TestPki;
using testing::TlsServer;
using testing::TlsServerOptions;

// Runs TLS handshakes from startTLS() against an in-process TlsServer and compares the outcome
// with an exact error text or with the echoed line. A test builds TlsOptions, mostly from PEM
// files written into dir_, and hands them to roundTrip(); what the server saw is then read from
// lastClientName() and handshakes(). Tests about bad files also call checkTlsOptions(), which
// needs no server. The parameterized suites derive from this fixture, and file() and
// withCertificate() are public because the builders in the RefusedCase table are plain functions
// outside the class. The certificates are shared by the whole process, while gtest builds a new
// fixture, and so a new dir_, for each test.
class TlsClientTest : public ::testing::Test {
 public:
  // Writes a file with the given mode and returns its path.
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_.file(name);
    // The mode is set with chmod() after the write, because the umask can clear bits of a mode
    // given at creation but leaves chmod() alone.
    testing::writeFile(path, content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Options presenting `cert` with its key, written as cert.pem and key.pem.
  TlsOptions withCertificate(const CertKey& cert) {
    // The two names are fixed, so a second call in one test writes to the same paths. The
    // RefusedCase errors spell out cert.pem and key.pem and must change along with them.
    return TlsOptions{.certFile = file("cert.pem", cert.certPem),
                      .keyFile = file("key.pem", cert.keyPem)};
  }

 protected:
  // Initialised before the test body runs, which the tests need: the first get() points
  // SSL_CERT_FILE at the test CA, and without that a handshake with no caFile would have no reason
  // to trust pki_.localhost.
  const TestPki& pki_ = TestPki::get();
  testing::TempDir dir_;

  // Dials the server, runs the handshake and sends one line through it:
  // the line echoed, or the first error. Over TLS 1.3 a server refuses a
  // client certificate after the client's handshake is done, so only the
  // read shows it.
  static Result<std::string> roundTrip(const TlsServer& server, const TlsOptions& options,
                                       const std::string& serverName = "localhost") {
    auto tcp = dialTCP("127.0.0.1", server.port(), 2s);
    if (!tcp) return fail(tcp.error());
    auto tls = startTLS(*tcp, serverName, 2s, options);
    // Errors in the options come out here as well as handshake errors, which is how
    // TlsClientRefuses gets its message through roundTrip(). No TLS stream exists yet at this
    // point, so the TCP stream is the one to close.
    if (!tls) {
      (*tcp)->close();
      return fail(tls.error());
    }
    Stream& s = **tls;
    // Bounds the write and the reads together, so a server that never answers gives an error after
    // two seconds instead of hanging the test.
    s.setDeadline(deadlineIn(2s));
    if (auto w = s.write("ping"); !w) return fail(w.error());
    std::string got;
    char buf[16];
    // A read may return fewer bytes than were sent, for example "pi" and then "ng", so it reads on
    // until the four bytes of "ping" are there.
    while (got.size() < 4) {
      auto n = s.read(buf);
      // With TLS 1.3 the server's refusal of a client certificate arrives as an alert in place of
      // the echo, so this error is the result that the Tls13None and Tls13Stranger cases compare.
      if (!n) {
        s.close();
        return fail(n.error());
      }
      got.append(buf, *n);
    }
    s.close();
    return got;
  }
};

enum class Presents { kNothing, kTrustedCertificate, kStrangerCertificate, kChainedCertificate };

struct ClientCertCase {
  const char* name;
  // A cap for the server's version: TLS1_2_VERSION forces TLS 1.2, and 0 sets no cap, which lets
  // both sides settle on TLS 1.3.
  int serverMaxVersion;
  Presents presents;
  std::string wantError;  // empty: accepted
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// ClientCertCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ClientCertCase& c, std::ostream* os) { *os << c.name; }

class ServerRequiringACertificate : public TlsClientTest,
                                    public ::testing::WithParamInterface<ClientCertCase> {};

TEST_P(ServerRequiringACertificate, AcceptsOnlyOneFromItsCA) {
  const auto& c = GetParam();
  TlsServer server(pki_.localhost, TlsServer::echo,
                   TlsServerOptions{.clientCaPem = pki_.caPem, .maxVersion = c.serverMaxVersion});
  TlsOptions options;
  // kNothing matches none of these three lines and leaves the options empty, so the client has no
  // certificate to offer when the server asks.
  if (c.presents == Presents::kTrustedCertificate) options = withCertificate(pki_.client);
  if (c.presents == Presents::kStrangerCertificate) options = withCertificate(pki_.strangerClient);
  if (c.presents == Presents::kChainedCertificate) options = withCertificate(pki_.chainedClient);

  auto echoed = roundTrip(server, options);
  if (c.wantError.empty()) {
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
    EXPECT_EQ(*echoed, "ping");
    // The handler echoes only after the server's handshake, so this relies on the name being
    // recorded before the handler runs. The chained case must show the leaf's name, not the
    // intermediate's.
    EXPECT_EQ(server.lastClientName(),
              c.presents == Presents::kChainedCertificate ? "chained client" : "test client");
  } else {
    ASSERT_FALSE(echoed.has_value());
    EXPECT_EQ(echoed.error().message(), c.wantError);
    // Holds for TLS 1.3 too, although the client's side of the handshake has finished by then: the
    // server counts a handshake only once it has accepted the client's certificate.
    EXPECT_EQ(server.handshakes(), 0);
  }
}

// Follows the alert text only when the client had no certificate to send; the stranger cases
// expect the bare alert, since there a certificate was set and refused.
constexpr const char* kNoneSet = " (the server asked for a client certificate, and none is set)";

// The "sslv3" and "tlsv1" in the expected errors belong to OpenSSL's own names for the alerts and
// don't tell the negotiated version: "tlsv1 alert unknown ca" is expected over both TLS 1.2 and
// 1.3.
INSTANTIATE_TEST_SUITE_P(
    Versions, ServerRequiringACertificate,
    ::testing::Values(
        ClientCertCase{"Tls12Trusted", TLS1_2_VERSION, Presents::kTrustedCertificate, ""},
        ClientCertCase{"Tls12None", TLS1_2_VERSION, Presents::kNothing,
                       std::string("tls: sslv3 alert handshake failure") + kNoneSet},
        ClientCertCase{"Tls12Stranger", TLS1_2_VERSION, Presents::kStrangerCertificate,
                       "tls: tlsv1 alert unknown ca"},
        ClientCertCase{"Tls13Trusted", 0, Presents::kTrustedCertificate, ""},
        ClientCertCase{"Tls13None", 0, Presents::kNothing,
                       std::string("tls: tlsv13 alert certificate required") + kNoneSet},
        ClientCertCase{"Tls13Stranger", 0, Presents::kStrangerCertificate,
                       "tls: tlsv1 alert unknown ca"},
        // The server knows only the root: the intermediate must be sent.
        ClientCertCase{"Tls13ThroughAnIntermediate", 0, Presents::kChainedCertificate, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate set for a server that asks for none is simply not sent.
TEST_F(TlsClientTest, ServerAskingForNoCertificateGetsNone) {
  TlsServer server(pki_.localhost);
  auto echoed = roundTrip(server, withCertificate(pki_.client));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  // An empty name would also fit a server that completed no handshake, so it means "no certificate
  // sent" only together with the successful echo checked above.
  EXPECT_EQ(server.lastClientName(), "");
}

struct EncryptedCase {
  const char* name;
  testing::KeyFormat format;
};

class EncryptedKey : public TlsClientTest, public ::testing::WithParamInterface<EncryptedCase> {};

// The key is decrypted with the passphrase; without one, or with another,
// the error names the file and never the passphrase.
TEST_P(EncryptedKey, OpensWithItsPassphraseOnly) {
  const std::string passphrase = "c0rrect horse";
  // The server requires a client certificate so that a successful echo proves the key was really
  // decrypted: the client has to sign with it during the handshake.
  TlsServer server(pki_.localhost, TlsServer::echo, TlsServerOptions{.clientCaPem = pki_.caPem});
  TlsOptions options{
      .certFile = file("cert.pem", pki_.client.certPem),
      .keyFile = file("key.pem",
                      testing::encryptedKeyPem(pki_.client.keyPem, passphrase, GetParam().format)),
      .keyPassword = passphrase};
  auto echoed = roundTrip(server, options);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(server.lastClientName(), "test client");

  // Only the passphrase changes from here on; the files on disk stay as they were, so a different
  // result can come only from the passphrase.
  options.keyPassword = "wrong horse";
  auto wrong = checkTlsOptions(options);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "tls key file " + options.keyFile + ": wrong passphrase");

  // An empty keyPassword counts as none set, and has its own message, distinct from that for a
  // wrong passphrase.
  options.keyPassword.clear();
  auto none = checkTlsOptions(options);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "tls key file " + options.keyFile + " is encrypted, and no passphrase is set");
}

INSTANTIATE_TEST_SUITE_P(Formats, EncryptedKey,
                         ::testing::Values(EncryptedCase{"Pkcs8", testing::KeyFormat::kPkcs8},
                                           EncryptedCase{"Traditional",
                                                         testing::KeyFormat::kTraditional}),
                         [](const auto& info) { return std::string(info.param.name); });

// The key file's mode, as ssh checks it: no access at all for group or
// others.
TEST_F(TlsClientTest, KeyFileOpenToOthersIsRefused) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // What counts is the lower six bits, mode & 077: 0600 and 0400 give 0 and pass, while 0640 gives
  // 040, 0604 gives 004 and 0620 gives 020. The last shows that write access alone is enough for a
  // refusal.
  for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0644, false}, Case{0640, false},
                       Case{0604, false}, Case{0620, false}}) {
    TlsOptions options = withCertificate(pki_.client);
    ::chmod(options.keyFile.c_str(), c.mode);
    auto checked = checkTlsOptions(options);
    EXPECT_EQ(checked.has_value(), c.accepted) << std::oct << c.mode;
    // The message can be read only if the check did fail; a mode wrongly accepted has already been
    // reported by the EXPECT_EQ above, and the loop goes on to the next mode.
    if (!c.accepted && !checked) {
      // {:04o} prints the mode in octal, padded to four digits, so 0640 appears as "0640".
      EXPECT_EQ(checked.error().message(),
                fmt::format("tls key file {} has permissions {:04o}: a private key must not be "
                            "accessible by group or others (chmod 600 it)",
                            options.keyFile, c.mode));
    }
  }
}

// Everything wrong with the files is found before a byte is sent, with the
// file named. `make` builds the options in the test's directory.
struct RefusedCase {
  const char* name;
  // The table is built when the tests are registered, before a fixture or its directory exists.
  // The builders are therefore lambdas without captures, which convert to this pointer type and
  // get the fixture at run time, and the errors carry "{dir}" as a placeholder.
  TlsOptions (*make)(TlsClientTest&, const TestPki&);
  // The error, "{dir}" standing for the test's directory.
  std::string wantError;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class TlsClientRefuses : public TlsClientTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TlsClientRefuses, WithTheFileNamed) {
  const auto& c = GetParam();
  const TlsOptions options = c.make(*this, pki_);
  std::string want = c.wantError;
  // Replaces every "{dir}", five characters long, since an error may name two files, as
  // CertificateOfAnotherKey does. The loop ends because the directory's path doesn't itself
  // contain "{dir}".
  for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir_.path());

  auto checked = checkTlsOptions(options);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), want);

  // A connect fails with the same error, before its handshake.
  TlsServer server(pki_.localhost);
  // This server accepts clients without a certificate, so nothing but the options can make the
  // connect fail.
  auto echoed = roundTrip(server, options);
  ASSERT_FALSE(echoed.has_value());
  EXPECT_EQ(echoed.error().message(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsClientRefuses,
    ::testing::Values(
        RefusedCase{"MissingCertificate",
                    [](TlsClientTest& t, const TestPki& pki) {
                      TlsOptions o = t.withCertificate(pki.client);
                      o.certFile += ".gone";
                      return o;
                    },
                    "tls certificate file {dir}/cert.pem.gone: No such file or directory"},
        RefusedCase{"MissingKey",
                    [](TlsClientTest& t, const TestPki& pki) {
                      TlsOptions o = t.withCertificate(pki.client);
                      o.keyFile += ".gone";
                      return o;
                    },
                    "tls key file {dir}/key.pem.gone: No such file or directory"},
        RefusedCase{"CertificateOfAnotherKey",
                    [](TlsClientTest& t, const TestPki& pki) {
                      // Both files are valid PEM of the right kind; only the pairing is wrong, so
                      // the error must come from comparing the certificate with the key.
                      return TlsOptions{.certFile = t.file("cert.pem", pki.client.certPem),
                                        .keyFile = t.file("key.pem", pki.strangerClient.keyPem)};
                    },
                    "tls certificate file {dir}/cert.pem does not match the key in "
                    "{dir}/key.pem"},
        RefusedCase{"KeyFileWithoutAKey",
                    [](TlsClientTest& t, const TestPki& pki) {
                      return TlsOptions{.certFile = t.file("cert.pem", pki.client.certPem),
                                        .keyFile = t.file("key.pem", pki.client.certPem)};
                    },
                    "tls key file {dir}/key.pem holds no PEM private key"},
        RefusedCase{"CertificateFileWithoutACertificate",
                    [](TlsClientTest& t, const TestPki& pki) {
                      return TlsOptions{.certFile = t.file("cert.pem", pki.client.keyPem),
                                        .keyFile = t.file("key.pem", pki.client.keyPem)};
                    },
                    "tls certificate file {dir}/cert.pem holds no PEM certificate"},
        RefusedCase{"CertificateIsADirectory",
                    [](TlsClientTest& t, const TestPki& pki) {
                      TlsOptions o = t.withCertificate(pki.client);
                      // Cuts the path at its last slash, turning "{dir}/cert.pem" into "{dir}", a
                      // path that exists but can't be read as a file.
                      o.certFile = o.certFile.substr(0, o.certFile.rfind('/'));
                      return o;
                    },
                    "tls certificate file {dir}: not a regular file"},
        RefusedCase{"PassphraseLongerThanOpenSslTakes",
                    [](TlsClientTest& t, const TestPki& pki) {
                      // The key's real passphrase is "short", so the 2000 bytes given are wrong as
                      // well as too long. The expected error shows that the length is reported
                      // rather than a wrong passphrase.
                      return TlsOptions{
                          .certFile = t.file("cert.pem", pki.client.certPem),
                          .keyFile = t.file("key.pem",
                                            testing::encryptedKeyPem(pki.client.keyPem, "short",
                                                                     testing::KeyFormat::kPkcs8)),
                          .keyPassword = std::string(2000, 'p')};
                    },
                    "tls key file {dir}/key.pem: the passphrase is longer than 1024 bytes"},
        RefusedCase{"CertificateWithoutKey",
                    [](TlsClientTest& t, const TestPki& pki) {
                      return TlsOptions{.certFile = t.file("cert.pem", pki.client.certPem)};
                    },
                    "tls certificate file is set without a key file"},
        RefusedCase{"KeyWithoutCertificate",
                    [](TlsClientTest& t, const TestPki& pki) {
                      return TlsOptions{.keyFile = t.file("key.pem", pki.client.keyPem)};
                    },
                    "tls key file is set without a certificate file"},
        RefusedCase{
            "PassphraseWithoutKey",
            [](TlsClientTest&, const TestPki&) { return TlsOptions{.keyPassword = "s3cret"}; },
            "a tls key passphrase is set without a key file"},
        RefusedCase{"CaFileWithoutCertificates",
                    [](TlsClientTest& t, const TestPki& pki) {
                      return TlsOptions{.caFile = t.file("ca.pem", pki.client.keyPem)};
                    },
                    "tls CA file {dir}/ca.pem holds no PEM certificate"},
        RefusedCase{"MissingCaFile",
                    [](TlsClientTest& t, const TestPki&) {
                      // "x" is created as an empty regular file and then used as a directory in
                      // the path, so opening fails with "Not a directory" instead of "No such file
                      // or directory".
                      return TlsOptions{.caFile = t.file("x", "") + "/ca.pem"};
                    },
                    "tls CA file {dir}/x/ca.pem: Not a directory"},
        RefusedCase{"VersionBelowTls12",
                    [](TlsClientTest&, const TestPki&) { return TlsOptions{.minVersion = "1.1"}; },
                    "tls min version must be \"1.2\" or \"1.3\", not \"1.1\""},
        RefusedCase{
            "VersionSpelledOtherwise",
            [](TlsClientTest&, const TestPki&) { return TlsOptions{.minVersion = "TLSv1.3"}; },
            "tls min version must be \"1.2\" or \"1.3\", not \"TLSv1.3\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A CA file replaces the system's roots (here SSL_CERT_FILE, the test CA):
// the server's certificate is accepted only from the CA the file holds,
// and its name is still checked.
TEST_F(TlsClientTest, CaFileIsTrustedInsteadOfTheSystemRoots) {
  struct Case {
    const char* name;
    // A reference into the shared TestPki, which outlives the table.
    const CertKey& server;
    bool withCaFile;
    std::string serverName;
    std::string wantError;  // empty: accepted
  };
  const Case cases[] = {
      {"VenueCertificateWithoutTheFile", pki_.unknownCa, false, "localhost",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"VenueCertificateWithTheFile", pki_.unknownCa, true, "localhost", ""},
      {"VenueCertificateByAddress", pki_.unknownCa, true, "127.0.0.1", ""},
      {"VenueCertificateForAnotherName", pki_.unknownCa, true, "fix.example.com",
       "tls: certificate verify failed: hostname mismatch"},
      {"SystemRootCertificateWithTheFile", pki_.localhost, true, "localhost",
       "tls: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.server);
    const TlsOptions options{.caFile = c.withCaFile ? pki_.unknownCaFile : ""};
    auto echoed = roundTrip(server, options, c.serverName);
    if (c.wantError.empty()) {
      EXPECT_TRUE(echoed.has_value()) << echoed.error().message();
    } else {
      ASSERT_FALSE(echoed.has_value());
      EXPECT_EQ(echoed.error().message(), c.wantError);
    }
  }
}

TEST_F(TlsClientTest, MinimumVersion) {
  struct Case {
    const char* name;
    int serverMaxVersion;
    std::string minVersion;
    std::string wantError;  // empty: accepted
  };
  // In the first case the client offers nothing below TLS 1.3 and the server can't go above 1.2,
  // so the error is the server's alert. An empty minVersion leaves the default, which the third
  // case shows still allows TLS 1.2.
  const Case cases[] = {
      {"Tls13AgainstServerCappedAt12", TLS1_2_VERSION, "1.3", "tls: tlsv1 alert protocol version"},
      {"Tls12AgainstServerCappedAt12", TLS1_2_VERSION, "1.2", ""},
      {"DefaultAgainstServerCappedAt12", TLS1_2_VERSION, "", ""},
      {"Tls13AgainstTls13Server", 0, "1.3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(pki_.localhost, TlsServer::echo,
                     TlsServerOptions{.maxVersion = c.serverMaxVersion});
    auto echoed = roundTrip(server, TlsOptions{.minVersion = c.minVersion});
    if (c.wantError.empty()) {
      EXPECT_TRUE(echoed.has_value()) << echoed.error().message();
    } else {
      ASSERT_FALSE(echoed.has_value());
      EXPECT_EQ(echoed.error().message(), c.wantError);
      // The versions are settled at the start of the handshake, so a refusal there must leave the
      // server's count at zero.
      EXPECT_EQ(server.handshakes(), 0);
    }
  }
}

}  // namespace
}  // namespace fix
