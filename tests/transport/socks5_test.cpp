// The SOCKS5 client handshake against a scripted proxy on loopback: every
// failure step with its message, replies that arrive in pieces or carry a
// longer bound address, and the bytes the client puts on the wire.
#include "fix/transport/socks5.h"

#include <gtest/gtest.h>

#include <future>

#include "fix/transport/tcp.h"
#include "support/loopback.h"
#include "support/peer_script.h"
#include "support/stream_read.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::closeConn;
using testing::expectBytes;
using testing::expectNothing;
using testing::sendBytes;
using testing::sendBytewise;

// Each test starts attemptSocks5 on a second thread while the test thread plays the proxy from a
// list of steps, then judges the returned Outcome. Three parameterised suites share runAgainst and
// the byte strings below: one for refusals and broken replies, one for a proxy that falls silent,
// one for handshakes that succeed. The scripts check what the client sends, while the Outcome
// carries its result, its connection and the time taken. The constants and target() must agree
// with each other, since the expected requests spell out the credentials, address and port that
// target() supplies.
const std::string kGreeting = bytes({5, 1, 2});
// Version 5 and method 2, username and password, the single method the greeting offers.
const std::string kMethodOk = bytes({5, 2});
// Each field follows its own length byte, so "user" and "pass" are both preceded by a 4. The
// leading 1 is the version of the authentication exchange, not of SOCKS.
const std::string kAuthReq = bytes({1, 4}) + "user" + bytes({4}) + "pass";
const std::string kAuthOk = bytes({1, 0});
// CONNECT to 127.0.0.1, port 443 = 0x01 0xBB.
const std::string kConnectReq = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xBB});
const std::string kConnectOk = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x9C, 0x40});
// The literal is split because a hex escape takes in every hex digit after it: written in one
// piece, \x01 followed by 9 would be read as \x019.
const std::string kFirstFixBytes =
    "8=FIX.4.4\x01"
    "9=";

// The defaults match kAuthReq and kConnectReq. Changing the port or credentials here means
// changing those bytes too.
Socks5Target target(std::string host = "127.0.0.1") {
  return {std::move(host), 443, "user", "pass"};
}

// conn is null when the dial itself failed, in which case result holds the dial error and elapsed
// is zero.
struct Outcome {
  std::shared_ptr<TcpStream> conn;
  Result<void> result;
  std::chrono::steady_clock::duration elapsed;
};

// Runs attemptSocks5 against a proxy that follows `script`; the proxy's
// side of the connection stays open until the client has finished.
Outcome runAgainst(const Socks5Target& t, const std::vector<testing::PeerStep>& script,
                   std::chrono::nanoseconds timeout = 2s) {
  testing::Listener proxy;
  // The client needs its own thread because accept() and the script block this one. Capturing by
  // reference works because client.get() below waits for the thread before any of the captured
  // objects go out of scope.
  auto client = std::async(std::launch::async, [&]() -> Outcome {
    auto conn = dialTCP("127.0.0.1", proxy.port(), 2s);
    if (!conn) return {nullptr, fail(conn.error()), {}};
    // The clock starts after the dial, so elapsed measures the handshake alone and can be compared
    // with timeout.
    const auto start = std::chrono::steady_clock::now();
    auto r = attemptSocks5(**conn, t, timeout);
    // The connection is handed back even on failure, so that a test can look at its state or read
    // what is left on it.
    return {*conn, r, std::chrono::steady_clock::now() - start};
  });
  auto peer = proxy.accept();
  // An ASSERT would not compile here, since it returns void from a function that returns an
  // Outcome. The null check below skips the script, and the client's result is still collected.
  EXPECT_NE(peer, nullptr);
  if (peer) testing::runScript(*peer, script);
  return client.get();
}

// script is what the proxy does and expects, and wantError is the whole message, not a prefix of
// it.
struct FailureCase {
  const char* name;
  Socks5Target target;
  std::vector<testing::PeerStep> script;
  std::string wantError;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of a dump of
// the object's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Socks5Failure : public ::testing::TestWithParam<FailureCase> {};

// A failed dial also yields an error result, so the message comparison is what ties the failure to
// the expected step. conn is checked for null before it is used.
TEST_P(Socks5Failure, ReportsTheStepThatFailed) {
  const auto& c = GetParam();
  Outcome out = runAgainst(c.target, c.script);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().message(), c.wantError);
  ASSERT_NE(out.conn, nullptr);
  EXPECT_FALSE(out.conn->closed()) << "closing is the caller's business";
}

// Puts the four steps of a successful login in front of rest, so that a case lists just what
// happens from the connect request onwards.
std::vector<testing::PeerStep> afterAuth(std::vector<testing::PeerStep> rest) {
  std::vector<testing::PeerStep> s = {expectBytes(kGreeting), sendBytes(kMethodOk),
                                      expectBytes(kAuthReq), sendBytes(kAuthOk)};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// Replies are judged as early as their bytes allow. {5, 4} followed by a close reports status 4,
// not EOF, because the status is in the second byte. Type 9 is refused although the connection
// stays open, since no length can be known for it. {5, 0, 0, 1, 10, 0} is six bytes of the ten an
// IPv4 reply needs, so the close there is an EOF. The 256-character credentials are one more than
// a length byte can hold.
INSTANTIATE_TEST_SUITE_P(
    Steps, Socks5Failure,
    ::testing::Values(
        FailureCase{"NoAuthenticationChosen",
                    target(),
                    {expectBytes(kGreeting), sendBytes(bytes({5, 0}))},
                    "socks5 auth method not supported: [5 0]"},
        FailureCase{"NoAcceptableMethod",
                    target(),
                    {expectBytes(kGreeting), sendBytes(bytes({5, 255}))},
                    "socks5 auth method not supported: [5 255]"},
        FailureCase{"WrongVersion",
                    target(),
                    {expectBytes(kGreeting), sendBytes(bytes({4, 2}))},
                    "socks5 auth method not supported: [4 2]"},
        FailureCase{"ClosedBeforeMethod",
                    target(),
                    {expectBytes(kGreeting), closeConn()},
                    "socks5 auth selection read failed: EOF"},
        FailureCase{"ClosedInsideMethod",
                    target(),
                    {expectBytes(kGreeting), sendBytes(bytes({5})), closeConn()},
                    "socks5 auth selection read failed: EOF"},
        FailureCase{"AuthRejected",
                    target(),
                    {expectBytes(kGreeting), sendBytes(kMethodOk), expectBytes(kAuthReq),
                     sendBytes(bytes({1, 1}))},
                    "socks5 auth rejected: status 1"},
        FailureCase{
            "ClosedBeforeAuthReply",
            target(),
            {expectBytes(kGreeting), sendBytes(kMethodOk), expectBytes(kAuthReq), closeConn()},
            "socks5 auth response failed: EOF"},
        FailureCase{
            "ConnectRejected", target(),
            afterAuth({expectBytes(kConnectReq), sendBytes(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))}),
            "socks5 connect rejected: status 5"},
        FailureCase{"ShortRejectionThenClose", target(),
                    afterAuth({expectBytes(kConnectReq), sendBytes(bytes({5, 4})), closeConn()}),
                    "socks5 connect rejected: status 4"},
        FailureCase{"ConnectReplyCut", target(),
                    afterAuth({expectBytes(kConnectReq), sendBytes(bytes({5, 0, 0, 1, 10, 0})),
                               closeConn()}),
                    "socks5 connect response failed: EOF"},
        FailureCase{"UnknownAddressType", target(),
                    afterAuth({expectBytes(kConnectReq), sendBytes(bytes({5, 0, 0, 9, 1, 2}))}),
                    "socks5 connect response failed: unsupported address type 9"},
        // Names and IPv6 are refused only after authentication, and no
        // connect request follows.
        FailureCase{"HostName", target("fix.example.com"), afterAuth({expectNothing()}),
                    "invalid IPv4 address: fix.example.com"},
        FailureCase{"IPv6Host", target("::1"), afterAuth({expectNothing()}),
                    "invalid IPv4 address: ::1"},
        FailureCase{"IPv4OutOfRange", target("256.1.2.3"), afterAuth({expectNothing()}),
                    "invalid IPv4 address: 256.1.2.3"},
        // Credentials that do not fit their length byte: nothing is sent.
        FailureCase{"UserNameTooLong",
                    {"127.0.0.1", 443, std::string(256, 'u'), "pass"},
                    {expectNothing()},
                    "socks5 credentials too long"},
        FailureCase{"PasswordTooLong",
                    {"127.0.0.1", 443, "user", std::string(256, 'p')},
                    {expectNothing()},
                    "socks5 credentials too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// There is no target here, as every stall uses the default one.
struct StallCase {
  const char* name;
  std::vector<testing::PeerStep> script;
  std::string wantError;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Socks5Stall : public ::testing::TestWithParam<StallCase> {};

// One deadline covers the whole exchange: a proxy that stops answering at
// any step fails within it, with that step's read error.
TEST_P(Socks5Stall, FailsAtTheDeadline) {
  const auto& c = GetParam();
  // The 300ms replaces the two-second default of runAgainst and is what the bounds on elapsed
  // below refer to.
  Outcome out = runAgainst(target(), c.script, 300ms);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().message(), c.wantError);
  EXPECT_TRUE(out.result.error().isTimeout());
  // The lower bound shows that the client really waited instead of failing at once, with 10ms of
  // slack under the deadline. The upper bound leaves room for a slow machine.
  EXPECT_GE(out.elapsed, 290ms);
  EXPECT_LT(out.elapsed, 2s);
}

// None of these scripts closes the connection, so the client sees silence and not EOF. Two of them
// stop inside a reply: one byte of the two-byte login answer, and six bytes of the 22 that a reply
// with an IPv6 address takes (4 + 16 + 2).
INSTANTIATE_TEST_SUITE_P(
    Steps, Socks5Stall,
    ::testing::Values(StallCase{"SilentAfterGreeting",
                                {expectBytes(kGreeting)},
                                "socks5 auth selection read failed: read: i/o timeout"},
                      StallCase{"HalfAuthReply",
                                {expectBytes(kGreeting), sendBytes(kMethodOk),
                                 expectBytes(kAuthReq), sendBytes(bytes({1}))},
                                "socks5 auth response failed: read: i/o timeout"},
                      StallCase{"HalfBoundAddress",
                                afterAuth({expectBytes(kConnectReq),
                                           sendBytes(bytes({5, 0, 0, 4, 0, 0}))}),
                                "socks5 connect response failed: read: i/o timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// authReq and connectReq are what the client must send, and connectReply is the proxy's answer
// without the bytes that follow it. With bytewise set, every reply goes out one byte at a time.
struct SuccessCase {
  const char* name;
  Socks5Target target;
  std::string authReq;
  std::string connectReq;
  std::string connectReply;
  bool bytewise = false;
};

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class Socks5Success : public ::testing::TestWithParam<SuccessCase> {};

// The counterparty's first bytes follow the reply in the same segment; the
// client must stop exactly at the end of the reply.
TEST_P(Socks5Success, LeavesOnlyTheCounterpartysBytes) {
  const auto& c = GetParam();
  std::vector<testing::PeerStep> script;
  // All three replies go through this helper, so a bytewise case splits the method and login
  // answers as well as the connect reply.
  auto reply = [&](const std::string& b) {
    script.push_back(c.bytewise ? sendBytewise(b) : sendBytes(b));
  };
  script.push_back(expectBytes(kGreeting));
  reply(kMethodOk);
  script.push_back(expectBytes(c.authReq));
  reply(kAuthOk);
  script.push_back(expectBytes(c.connectReq));
  // Joined into one string so that the FIX bytes can already be waiting when the client parses the
  // reply. For kConnectOk that is 10 + 12 bytes, and reading an eleventh would swallow the start
  // of the session.
  reply(c.connectReply + kFirstFixBytes);

  Outcome out = runAgainst(c.target, script);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  // A deadline left over from the handshake would later end reads or writes on a healthy session.
  EXPECT_FALSE(out.conn->readDeadline().has_value());
  EXPECT_FALSE(out.conn->writeDeadline().has_value());

  EXPECT_EQ(testing::readExactly(*out.conn, kFirstFixBytes.size()), kFirstFixBytes);
}

// Address type 3 carries its own length: 11 for "proxy.local", then port 0x1F90 = 8080, 18 bytes
// in total.
const std::string kDomainReply = bytes({5, 0, 0, 3, 11}) + "proxy.local" + bytes({0x1F, 0x90});

// The replies vary in length with the address type: 10 bytes for IPv4, 22 for IPv6, 18 for the
// domain. An IPv4-mapped host goes out as plain type 1 with its last four bytes. Empty credentials
// still send both length bytes, and 255 characters is the longest that fits. Port 0x10000 + 9876
// is sent as 38, 148, which is 9876 again.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5Success,
    ::testing::Values(
        SuccessCase{"IPv4Bound", target(), kAuthReq, kConnectReq, kConnectOk},
        SuccessCase{"SingleBytes", target(), kAuthReq, kConnectReq, kConnectOk, true},
        SuccessCase{"IPv6Bound", target(), kAuthReq, kConnectReq,
                    bytes({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0,    0,
                           0, 0, 0, 0, 0,    0, 0,   0,    1, 0x1F, 0x90})},
        SuccessCase{"DomainBound", target(), kAuthReq, kConnectReq, kDomainReply},
        SuccessCase{"DomainBoundBytewise", target(), kAuthReq, kConnectReq, kDomainReply, true},
        SuccessCase{"IPv4MappedHost", target("::ffff:10.1.2.3"), kAuthReq,
                    bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}), kConnectOk},
        SuccessCase{"EmptyCredentials",
                    {"127.0.0.1", 443, "", ""},
                    bytes({1, 0, 0}),
                    kConnectReq,
                    kConnectOk},
        SuccessCase{"LongestCredentials",
                    {"127.0.0.1", 443, std::string(255, 'u'), std::string(255, 'p')},
                    bytes({1, 255}) + std::string(255, 'u') + bytes({255}) + std::string(255, 'p'),
                    kConnectReq,
                    kConnectOk},
        // Only the low 16 bits of the port go on the wire.
        SuccessCase{"PortLow16Bits",
                    {"127.0.0.1", 0x10000 + 9876, "user", "pass"},
                    kAuthReq,
                    bytes({5, 1, 0, 1, 127, 0, 0, 1, 9876 >> 8, 9876 & 0xff}),
                    kConnectOk}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fix
