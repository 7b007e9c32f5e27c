// The proxy tunnel against a scripted proxy on loopback: the SOCKS5 attempt
// is refused, and the HTTP CONNECT answer decides. Real proxies are in
// tunnel_test.cpp.
#include "fix/transport/proxy.h"

#include <gtest/gtest.h>

#include <future>

#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/peer_script.h"
#include "support/stream_read.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::closeConn;
using testing::readExactly;
using testing::sendBytes;
using testing::sendBytewise;

// Version 5, one method offered, method 2 (username and password).
const std::string kGreeting = bytes({5, 1, 2});
// The start of a FIX message. The literal is split because a hex escape takes all hex digits that
// follow it: joined up, \x01 and 9 would be read as \x019.
const std::string kFirstFixBytes =
    "8=FIX.4.4\x01"
    "9=";
// base64("user:pass") = dXNlcjpwYXNz
const std::string kConnectRequest =
    "CONNECT 127.0.0.1:9999 HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n"
    "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nUser-Agent: OSKEN-FIX-Gateway/1.0\r\n\r\n";

using TunnelResult = Result<std::shared_ptr<TcpStream>>;

// The test's own thread plays the proxy while the client runs in another. A usual test calls
// start(), refuseSocks5() and acceptConnect(), sends an answer on the returned connection and then
// takes the client's result from the future. That order matches the two connections the client
// makes, SOCKS5 first and HTTP CONNECT second.
class FakeProxy : public ::testing::Test {
 protected:
  static Timings timings() {
    Timings t;
    t.dial = 2s;
    // Short, because SilentSocks5WaitsOutItsDeadline sits through all of it. The refusal cases
    // that never get a complete answer likewise wait out httpProxy.
    t.socks5 = 300ms;
    t.httpProxy = 500ms;
    return t;
  }

  ProxyRoute route(std::string user = "user", std::string pass = "pass") const {
    // Nothing has to listen on port 9999, as the fake proxy itself speaks for the target. The port
    // is read from the listener, so a test that resets proxy_ must take its route first.
    return {"127.0.0.1", proxy_->port(), std::move(user), std::move(pass), "127.0.0.1", 9999};
  }

  std::future<TunnelResult> start(ProxyRoute r) {
    // The dial blocks until the proxy answers, so it needs a thread of its own. The lambda owns
    // its route, and the future's destructor waits for the dial to end.
    return std::async(std::launch::async,
                      [r = std::move(r)] { return dialViaHTTPProxy(r, timings()); });
  }
  std::future<TunnelResult> start() { return start(route()); }

  // Takes the SOCKS5 attempt and refuses the offered method; the client
  // must then close that connection.
  void refuseSocks5() {
    auto conn = proxy_->accept();
    ASSERT_NE(conn, nullptr);
    // 255 is the SOCKS5 answer for "no acceptable method".
    testing::runScript(*conn, {testing::expectBytes(kGreeting), sendBytes(bytes({5, 255}))});
    EXPECT_TRUE(conn->waitClosed(2s));
  }

  // Takes the second connection and checks the CONNECT request on it.
  std::unique_ptr<testing::PeerConn> acceptConnect(const std::string& want = kConnectRequest) {
    auto conn = proxy_->accept();
    EXPECT_NE(conn, nullptr);
    // A function that returns a value cannot use ASSERT, so a missing connection comes back as
    // null and the caller has to check for it.
    if (conn) {
      EXPECT_EQ(conn->recvExactly(want.size()), want);
    }
    return conn;
  }

  std::string proxyAddr() const { return fmt::format("127.0.0.1:{}", proxy_->port()); }

  // Held by pointer so that a test can close the port halfway through.
  std::unique_ptr<testing::Listener> proxy_ = std::make_unique<testing::Listener>();
  testing::LogCapture log_;
};

// A logged text as LogCapture shows it: the logger adds no newline to a
// text that ends in one, and the capture strips the line's newline.
std::string asLogged(std::string text) {
  // Takes off one newline at most: an answer that ends in \r\n\r\n is expected in the log with
  // \r\n\r at its end.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

TEST_F(FakeProxy, FallsBackToHttpConnectAndLogsEachStep) {
  auto client = start();
  refuseSocks5();
  auto peer = acceptConnect();
  ASSERT_NE(peer, nullptr);
  peer->send("HTTP/1.1 200 Connection established\r\n\r\n");
  TunnelResult r = client.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();

  const std::vector<std::string> want = {
      "[FIX] Connecting to proxy " + proxyAddr(),
      "[FIX] Attempting SOCKS5 handshake to tunnel to 127.0.0.1:9999",
      "[FIX] SOCKS5 failed (socks5 auth method not supported: [5 255]), falling back to HTTP "
      "CONNECT",
      "[FIX] Sending HTTP CONNECT request to tunnel to 127.0.0.1:9999",
      asLogged("[FIX] Proxy response: HTTP/1.1 200 Connection established\r\n\r\n"),
      "[FIX] HTTP tunnel established through proxy to 127.0.0.1:9999",
  };
  // Compares the whole log, so an extra, missing or reordered line fails the test too.
  EXPECT_EQ(log_.lines(), want);
  // A deadline left over from the handshake would later cut off the session that uses this stream.
  EXPECT_FALSE((*r)->readDeadline().has_value());
  EXPECT_FALSE((*r)->writeDeadline().has_value());

  // Bytes flow both ways through the tunnel.
  ASSERT_TRUE((*r)->write("35=A"));
  EXPECT_EQ(peer->recvExactly(4), "35=A");
  peer->send(kFirstFixBytes);
  EXPECT_EQ(readExactly(**r, kFirstFixBytes.size()), kFirstFixBytes);
}

// The Base64 of "user:password", worked out apart; the lengths give each
// kind of padding.
TEST(BasicCredentials, KnownVectors) {
  struct Case {
    std::string user, password, want;
  };
  // The colon counts towards the length: ":" is one byte and gets two padding signs, "f:" is two
  // and gets one, "fo:" is three and gets none. The last two cases carry bytes above 0x7f and zero
  // bytes; the explicit lengths keep those zeros in the strings.
  const Case cases[] = {
      {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"user", "pass", "dXNlcjpwYXNz"},
      {"", "", "Og=="},
      {"f", "", "Zjo="},
      {"fo", "", "Zm86"},
      {"", "foobar", "OmZvb2Jhcg=="},
      {"user", "p:ss", "dXNlcjpwOnNz"},
      {"\xff\xfe", "\xfd", "//46/Q=="},
      {std::string("a\0b", 3), std::string("\0", 1), "YQBiOgA="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(basicCredentials(c.user, c.password), c.want) << c.want;
  }
}

// Beyond what the encoder takes at once (3 MiB), the pieces join up:
// "ab:" over and over is "YWI6" over and over.
TEST(BasicCredentials, LongTextJoinsUp) {
  // 1,048,576 + 5 groups of three bytes make 3,145,743 bytes, 15 more than 3 MiB, so a short piece
  // follows the full one.
  constexpr size_t kGroups = (size_t{3} << 20) / 3 + 5;
  std::string password;
  // Starts at 1 because the user "ab" and the joining colon already form the first group.
  for (size_t i = 1; i < kGroups; ++i) password += "ab:";
  std::string want;
  for (size_t i = 0; i < kGroups; ++i) want += "YWI6";
  const std::string got = basicCredentials("ab", password);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);  // not printed: 4 MiB each
}

TEST_F(FakeProxy, EmptyCredentialsStillSendAuthorization) {
  auto client = start(route("", ""));
  refuseSocks5();
  // base64(":") = Og==
  auto peer = acceptConnect(
      "CONNECT 127.0.0.1:9999 HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n"
      "Proxy-Authorization: Basic Og==\r\nUser-Agent: OSKEN-FIX-Gateway/1.0\r\n\r\n");
  ASSERT_NE(peer, nullptr);
  peer->send("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(client.get().has_value());
}

// Builds a complete answer of any length. A filler line is 56 bytes with its line end, so 60 of
// them with the 37-byte status line and the blank line make 3,399 bytes: several 1 KiB reads, yet
// below the 8 KiB at which the client gives up.
std::string headerBlock(size_t fillerLines) {
  std::string s = "HTTP/1.1 200 Connection established\r\n";
  for (size_t i = 0; i < fillerLines; ++i) {
    s += fmt::format("X-Filler-{:03}: {}\r\n", i, std::string(40, 'a' + i % 26));
  }
  return s + "\r\n";
}

struct AcceptCase {
  const char* name;
  std::vector<testing::PeerStep> answer;  // the counterparty's first bytes follow it
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class ProxyAccepts : public FakeProxy, public ::testing::WithParamInterface<AcceptCase> {};

// However the answer arrives, the tunnel starts right after its blank line:
// the counterparty's first bytes, sent in the same segment, are all there.
TEST_P(ProxyAccepts, TunnelStartsAfterTheHeaderBlock) {
  auto client = start();
  refuseSocks5();
  auto peer = acceptConnect();
  ASSERT_NE(peer, nullptr);
  testing::runScript(*peer, GetParam().answer);
  TunnelResult r = client.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Bytes that the client read together with the header block must come out here first. Had it
  // dropped them, this read would run into its deadline.
  EXPECT_EQ(readExactly(**r, kFirstFixBytes.size()), kFirstFixBytes);
  EXPECT_TRUE(log_.contains("[FIX] HTTP tunnel established through proxy to 127.0.0.1:9999"));
}

// "HTTP/1.1 200" is exactly 12 characters, the least that holds a status code.
// SplitInsideBlankLine breaks the closing \r\n\r\n after its third byte, so the end has to be
// recognised even when it spans two reads.
INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyAccepts,
    ::testing::Values(
        AcceptCase{"OnePiece",
                   {sendBytes("HTTP/1.1 200 Connection established\r\n\r\n" + kFirstFixBytes)}},
        AcceptCase{"Http10WithHeaders",
                   {sendBytes("HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n" +
                              kFirstFixBytes)}},
        AcceptCase{"ShortestStatusLine", {sendBytes("HTTP/1.1 200\r\n\r\n" + kFirstFixBytes)}},
        // The first piece holds fewer than 12 bytes.
        AcceptCase{"SplitIntoSingleBytes",
                   {sendBytewise("HTTP/1.1 200 Connection established\r\n\r\n"),
                    sendBytes(kFirstFixBytes)}},
        AcceptCase{"SplitInsideBlankLine",
                   {sendBytes("HTTP/1.1 200 Connection established\r\n\r"),
                    sendBytes("\n" + kFirstFixBytes)}},
        // Far longer than one 1 KiB read.
        AcceptCase{"LongHeaderBlock", {sendBytes(headerBlock(60) + kFirstFixBytes)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefuseCase {
  const char* name;
  std::vector<testing::PeerStep> answer;
  std::string wantError;
  std::string wantLogged;  // after "[FIX] Proxy response: "; unset: no such line
  // Whether the error must also report itself as a time-out, which sets a stalled proxy apart from
  // one that closed or refused.
  bool timeout = false;
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class ProxyRefuses : public FakeProxy, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(ProxyRefuses, FailsClosesAndDoesNotRetry) {
  const auto& c = GetParam();
  auto client = start();
  refuseSocks5();
  auto peer = acceptConnect();
  ASSERT_NE(peer, nullptr);
  testing::runScript(*peer, c.answer);
  TunnelResult r = client.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), c.wantError);
  EXPECT_EQ(r.error().isTimeout(), c.timeout);

  std::vector<std::string> logged;
  for (const auto& line : log_.lines()) {
    // 22 is the length of the prefix, so what remains is the logged part of the answer.
    if (line.starts_with("[FIX] Proxy response: ")) logged.push_back(line.substr(22));
  }
  if (c.wantLogged.empty()) {
    EXPECT_TRUE(logged.empty());
  } else {
    EXPECT_EQ(logged, std::vector<std::string>{asLogged(c.wantLogged)});
  }
  EXPECT_FALSE(log_.contains("tunnel established"));
  // After a script that closed the connection itself there is no descriptor left to watch.
  if (peer->fd() >= 0) {
    EXPECT_TRUE(peer->waitClosed(2s));
  }
  // The SOCKS5 and CONNECT connections are already taken, so another one within 300 ms would be a
  // retry.
  EXPECT_EQ(proxy_->accept(300ms), nullptr) << "exactly one HTTP CONNECT attempt";
}

// 110 bytes long, so the log's limit of 100 shows: the logged text stops at "Content-Len".
const std::string k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"fix proxy\"\r\nContent-Length: 0\r\n\r\n";
// 17 bytes of status line, 11 of header name and 9,000 of value make 9,028 bytes without a blank
// line. Status 200 does not help: the client stops at 8,192 bytes and reports those.
const std::string kOversized = "HTTP/1.1 200 OK\r\nX-Endless: " + std::string(9000, 'z');

// "HTTP/1.1 20" has 11 characters, one too few for a status code. ClosedInsideHeaders shows that a
// 200 counts for nothing until the blank line has come. A close after some bytes reports and logs
// those bytes, while a stall after the same bytes gives a plain time-out and logs no answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyRefuses,
    ::testing::Values(
        // The error carries the whole answer, the log line its first 100 bytes.
        RefuseCase{"AuthenticationRequired",
                   {sendBytes(k407)},
                   "proxy connection failed: " + k407,
                   k407.substr(0, 100)},
        RefuseCase{"Garbage",
                   {sendBytes("SSH-2.0-OpenSSH_9.2\r\n\r\n")},
                   "proxy connection failed: SSH-2.0-OpenSSH_9.2\r\n\r\n",
                   "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
        RefuseCase{"StatusLineTooShort",
                   {sendBytes("HTTP/1.1 20\r\n\r\n")},
                   "proxy connection failed: HTTP/1.1 20\r\n\r\n",
                   "HTTP/1.1 20\r\n\r\n"},
        RefuseCase{"ClosedInsideHeaders",
                   {sendBytes("HTTP/1.1 200 Connection established\r\n"), closeConn()},
                   "proxy connection failed: HTTP/1.1 200 Connection established\r\n",
                   "HTTP/1.1 200 Connection established\r\n"},
        RefuseCase{"HeaderBlockOver8KiB",
                   {sendBytes(kOversized)},
                   "proxy connection failed: " + kOversized.substr(0, 8192),
                   kOversized.substr(0, 100)},
        RefuseCase{"ClosedWithoutAnswer", {closeConn()}, "failed to read proxy response: EOF", ""},
        RefuseCase{"Silent", {}, "failed to read proxy response: read: i/o timeout", "", true},
        RefuseCase{"StallsInsideHeaders",
                   {sendBytes("HTTP/1.1 200 Connection established\r\n")},
                   "failed to read proxy response: read: i/o timeout",
                   "",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeProxy, FirstDialFailure) {
  // Taken while the listener exists, since route() asks it for the port.
  const ProxyRoute r = route();
  proxy_.reset();  // nothing listens on the port any more
  // Called directly, as there is no proxy for this thread to play.
  TunnelResult result = dialViaHTTPProxy(r, timings());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), fmt::format("failed to connect to proxy: dial tcp "
                                                  "127.0.0.1:{}: connect: connection refused",
                                                  r.proxyPort));
  // The log ends here: without a connection, neither SOCKS5 nor HTTP CONNECT is attempted.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[FIX] Connecting to proxy 127.0.0.1:" +
                                                   std::to_string(r.proxyPort)});
}

TEST_F(FakeProxy, ReconnectFailure) {
  const ProxyRoute r = route();
  auto client = start(r);
  auto socks = proxy_->accept();
  ASSERT_NE(socks, nullptr);
  // Once the greeting is here the first dial has succeeded, so closing the listener can affect
  // just the second.
  EXPECT_EQ(socks->recvExactly(3), kGreeting);
  proxy_.reset();  // gone before the client dials again
  // Picks method 0, no authentication, which the client did not offer. It must treat that as a
  // failed SOCKS5 attempt and dial again.
  socks->send(bytes({5, 0}));
  TunnelResult result = client.get();
  ASSERT_FALSE(result.has_value());
  // Checks the start alone, leaving open the system's reason for the failed dial.
  EXPECT_TRUE(result.error().message().starts_with(
      fmt::format("failed to reconnect to proxy: dial tcp 127.0.0.1:{}: ", r.proxyPort)))
      << result.error().message();
  EXPECT_TRUE(log_.contains("[FIX] SOCKS5 failed (socks5 auth method not supported: [5 0])"));
}

// A proxy that ignores the SOCKS5 greeting costs the SOCKS5 deadline, then
// the HTTP CONNECT attempt goes ahead.
TEST_F(FakeProxy, SilentSocks5WaitsOutItsDeadline) {
  // Read before the client starts, so the measured time cannot be shorter than the client's own
  // wait.
  const auto startedAt = std::chrono::steady_clock::now();
  auto client = start();
  // Kept until the test ends: dropping it would show the client a closed connection instead of
  // silence.
  auto socks = proxy_->accept();
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->recvExactly(3), kGreeting);
  // Returns when the client has given up on SOCKS5 and dialled again, which makes the next line a
  // measure of the SOCKS5 wait.
  auto peer = acceptConnect();
  ASSERT_NE(peer, nullptr);
  // 10 ms below the 300 ms deadline, as slack for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, 290ms);
  peer->send("HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_TRUE(client.get().has_value());
  EXPECT_TRUE(log_.contains(
      "[FIX] SOCKS5 failed (socks5 auth selection read failed: read: i/o timeout), falling back "
      "to HTTP CONNECT"));
}

}  // namespace
}  // namespace fix
