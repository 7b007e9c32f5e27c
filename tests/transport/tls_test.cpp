// The TLS client against a real OpenSSL server on loopback, with a CA made
// at test time: verification by name and by address, handshake deadline,
// and concurrent writers. Read deadlines and close from another thread are
// in stream_read_test.cpp, for TCP and TLS alike.
#include "fix/transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <thread>

#include "support/loopback.h"
#include "support/stream_read.h"
#include "support/tls_server.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using testing::readExactly;
using Clock = std::chrono::steady_clock;

// Connects a TLS client to a peer on loopback and checks what startTLS returns and how the
// resulting stream behaves. connect() dials and shakes hands in one call; tests that need the TCP
// stream itself call dialTCP and startTLS separately. The parameterised fixtures pair a server
// certificate with the name the client asks for, while the other tests use a bare Listener as a
// peer that breaks the handshake, or a TlsServer to exercise the stream afterwards. Without a
// handler that server echoes what it receives, which several tests rely on.
class TlsTest : public ::testing::Test {
 protected:
  const testing::TestPki& pki_ = testing::TestPki::get();

  // Dials 127.0.0.1:port and runs the handshake for serverName.
  static Result<std::shared_ptr<Stream>> connect(int port, const std::string& serverName,
                                                 std::chrono::nanoseconds timeout = 2s) {
    // The dial has its own fixed two seconds, so timeout applies to the handshake alone.
    auto tcp = dialTCP("127.0.0.1", port, 2s);
    if (!tcp) return fail(tcp.error());
    auto tls = startTLS(*tcp, serverName, timeout);
    // The caller gets just the error and has no handle on the TCP stream, so it is closed here.
    if (!tls) (*tcp)->close();
    return tls;
  }
};

struct GoodCase {
  const char* name;
  std::string serverName;
  std::string wantSni;  // empty: no SNI sent
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

// TlsTest already derives from ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class TlsVerifies : public TlsTest, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(TlsVerifies, ConnectsAndEchoes) {
  testing::TlsServer server(pki_.localhost);
  auto tls = connect(server.port(), GetParam().serverName);
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  Stream& s = **tls;
  ASSERT_TRUE(s.write("8=FIX.4.4\x01"));
  // Ten bytes: nine characters of text and the \x01 delimiter.
  EXPECT_EQ(readExactly(s, 10), "8=FIX.4.4\x01");
  EXPECT_EQ(server.lastServerName(), GetParam().wantSni);
}

// Both cases meet the same certificate, which therefore has to cover the name localhost and the
// address 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(Names, TlsVerifies,
                         ::testing::Values(GoodCase{"HostName", "localhost", "localhost"},
                                           GoodCase{"IPAddress", "127.0.0.1", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  // A pointer to a member of TestPki, so the table names a certificate without needing the PKI
  // object; the test applies it to pki_.
  const testing::CertKey testing::TestPki::*cert;
  std::string serverName;
  std::string wantError;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class TlsRejects : public TlsTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(TlsRejects, WithTheVerifyReason) {
  const auto& c = GetParam();
  testing::TlsServer server(pki_.*c.cert);
  auto tls = connect(server.port(), c.serverName);
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().message(), c.wantError);
  // A bad certificate must be reported as soon as it is seen, not as an expired handshake. The
  // server counts no completed handshake because the client breaks off before finishing its side.
  EXPECT_FALSE(tls.error().isTimeout());
  EXPECT_EQ(server.handshakes(), 0);
}

using testing::TestPki;
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRejects,
    ::testing::Values(
        BadCase{"WrongName", &TestPki::otherName, "localhost",
                "tls: certificate verify failed: hostname mismatch"},
        BadCase{"WrongAddress", &TestPki::otherName, "127.0.0.1",
                "tls: certificate verify failed: IP address mismatch"},
        BadCase{"NameNotInCertificate", &TestPki::localhost, "fix.example.com",
                "tls: certificate verify failed: hostname mismatch"},
        BadCase{"Expired", &TestPki::expired, "localhost",
                "tls: certificate verify failed: certificate has expired"},
        BadCase{"UnknownAuthority", &TestPki::unknownCa, "localhost",
                "tls: certificate verify failed: unable to get local issuer certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that takes the connection and never answers the handshake.
TEST_F(TlsTest, SilentPeerHitsTheHandshakeDeadline) {
  testing::Listener silent;
  auto tcp = dialTCP("127.0.0.1", silent.port(), 2s);
  ASSERT_TRUE(tcp.has_value());
  // peer is kept until the test ends: dropping it could close the connection and turn the time-out
  // into an end of stream. No second thread is needed, because the dial completes before anyone
  // accepts.
  auto peer = silent.accept();
  const auto start = Clock::now();
  auto tls = startTLS(*tcp, "localhost", 300ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(tls.error().isTimeout()) << tls.error().message();
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 2s);
}

TEST_F(TlsTest, PeerThatIsNotTlsFails) {
  testing::Listener plain;
  // The handshake blocks until the peer reacts, and the peer is played by this thread, so the
  // client runs on another.
  auto client = std::async(std::launch::async, [&] { return connect(plain.port(), "localhost"); });
  auto peer = plain.accept();
  ASSERT_NE(peer, nullptr);
  peer->send("HTTP/1.1 400 Bad Request\r\n\r\n");
  auto tls = client.get();
  ASSERT_FALSE(tls.has_value());
  // Just the prefix is compared, as the rest of the message is the TLS library's own wording.
  EXPECT_TRUE(tls.error().message().starts_with("tls: ")) << tls.error().message();
}

TEST_F(TlsTest, PeerClosingDuringHandshakeIsAnEndOfStream) {
  testing::Listener plain;
  auto client = std::async(std::launch::async, [&] { return connect(plain.port(), "localhost"); });
  auto peer = plain.accept();
  ASSERT_NE(peer, nullptr);
  // The connection ends before any TLS byte is sent, which must be told apart from a protocol
  // error: the kind is kClosed.
  peer->close();
  auto tls = client.get();
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().kind(), Error::Kind::kClosed) << tls.error().message();
}

// The handshake's deadline is gone once it succeeds: a quiet moment longer
// than the handshake time-out does not break the stream.
TEST_F(TlsTest, HandshakeDeadlineIsCleared) {
  testing::TlsServer server(pki_.localhost);
  auto tcp = dialTCP("127.0.0.1", server.port(), 2s);
  ASSERT_TRUE(tcp.has_value());
  // The time-out is shorter than the 300ms sleep below, so a deadline that survived the handshake
  // would have passed by the time of the write.
  auto tls = startTLS(*tcp, "localhost", 200ms);
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  // Checked on the TCP stream underneath, which the TLS stream keeps using.
  EXPECT_FALSE((*tcp)->readDeadline().has_value());
  EXPECT_FALSE((*tcp)->writeDeadline().has_value());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*tls)->write("ping"));
  char buf[4];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop continues at buf + got until all
  // four have arrived.
  while (got < 4) {
    auto n = (*tls)->read(std::span(buf + got, 4 - got));  // no deadline set here
    ASSERT_TRUE(n.has_value()) << n.error().message();
    got += *n;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(TlsTest, PeerCloseNotifyEndsTheStream) {
  // This handler takes the place of the echo: it sends three bytes, then SSL_shutdown sends the
  // close_notify alert.
  testing::TlsServer server(pki_.localhost, [](SSL* ssl) {
    SSL_write(ssl, "bye", 3);
    SSL_shutdown(ssl);
  });
  auto tls = connect(server.port(), "localhost");
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  EXPECT_EQ(readExactly(**tls, 3), "bye");
  char buf[16];
  // The data sent before the alert is delivered first. After it, the end of the stream is an error
  // of kind kClosed, not a successful read of zero bytes.
  auto r = (*tls)->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "EOF");
  EXPECT_EQ(r.error().kind(), Error::Kind::kClosed);
}

// Writing to a peer that has gone gives an error, not SIGPIPE.
TEST_F(TlsTest, WriteToVanishedPeerFails) {
  testing::TlsServer server(pki_.localhost, [](SSL*) {});
  auto tls = connect(server.port(), "localhost");
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  (*tls)->setWriteDeadline(deadlineIn(2s));
  // 16384 bytes is the largest plaintext one TLS record can hold.
  const std::string chunk(16384, 'x');
  Result<void> w;
  // The first writes can succeed, since the kernel buffers data before it learns that the peer is
  // gone. The loop stops at the first error, or after about 16 MB. A default Result<void> counts
  // as success, which lets it start.
  for (int i = 0; i < 1000 && w; ++i) w = (*tls)->write(chunk);
  ASSERT_FALSE(w.has_value());
  EXPECT_FALSE(w.error().isTimeout()) << w.error().message();
}

// Several writers and one reader at once: every message comes back whole,
// never interleaved with another, and large ones cross many TLS records.
TEST_F(TlsTest, ConcurrentWritersNeverInterleave) {
  testing::TlsServer server(pki_.localhost);
  auto tls = connect(server.port(), "localhost");
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  std::shared_ptr<Stream> s = *tls;
  constexpr int kWriters = 4;
  constexpr int kMessages = 50;
  constexpr size_t kSize = 40000;  // about three TLS records
  // The product is 8,000,000 bytes; starting from size_t keeps the arithmetic out of int.
  const size_t total = size_t{kWriters} * kMessages * kSize;

  s->setWriteDeadline(deadlineIn(10s));
  // The reader starts before the writers. If nobody drained the echo, the buffers would fill, the
  // server would stop reading, and the writers would block until their deadline.
  auto reader = std::async(std::launch::async, [&] { return readExactly(*s, total); });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run; each writer keeps
    // its own letter, A to D.
    writers.emplace_back([s, w] {
      const std::string msg(kSize, static_cast<char>('A' + w));
      for (int i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(s->write(msg).has_value());
      }
    });
  }
  for (auto& t : writers) t.join();
  const std::string echoed = reader.get();
  // The size must match before the blocks are examined, or echoed[off] could lie past the end.
  ASSERT_EQ(echoed.size(), total);
  // All messages have the same length, so each starts at a multiple of kSize. A block must repeat
  // its first letter throughout, while the order of the writers' blocks is left open.
  for (size_t off = 0; off < total; off += kSize) {
    const char c = echoed[off];
    ASSERT_EQ(echoed.substr(off, kSize), std::string(kSize, c)) << "message at " << off;
  }
}

}  // namespace
}  // namespace fix
