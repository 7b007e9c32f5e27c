// Reads on plain TCP and on TLS, with and without busy polling: bytes sent
// later arrive, the read deadline ends a read and leaves the stream usable,
// and close() from another thread wakes the reader.
#include "support/stream_read.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "fix/transport/tcp.h"
#include "fix/transport/tls.h"
#include "support/loopback.h"
#include "support/tls_server.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  bool tls;
  bool busyPoll;
};

class StreamRead : public ::testing::TestWithParam<Case> {
 protected:
  // A stream to a peer that echoes what it receives: the TLS test server,
  // or a loopback connection the test echoes by hand (peer_).
  std::shared_ptr<Stream> connect() {
    std::shared_ptr<Stream> s;
    if (GetParam().tls) {
      tlsServer_ = std::make_unique<testing::TlsServer>(testing::TestPki::get().localhost);
      auto tcp = dialTCP("127.0.0.1", tlsServer_->port(), 2s);
      if (!tcp) return nullptr;
      auto tls = startTLS(*tcp, "localhost", 2s);
      if (!tls) return nullptr;
      s = *tls;
    } else {
      auto tcp = dialTCP("127.0.0.1", listener_.port(), 2s);
      if (!tcp) return nullptr;
      peer_ = listener_.accept();
      if (!peer_) return nullptr;
      s = *tcp;
    }
    s->setBusyPoll(GetParam().busyPoll);
    return s;
  }

  // Has the peer send `text` to the stream (through the echo for TLS).
  void peerSends(Stream& s, const std::string& text) {
    if (GetParam().tls) {
      ASSERT_TRUE(s.write(text));
    } else {
      ASSERT_TRUE(peer_->send(text));
    }
  }

  testing::Listener listener_;
  std::unique_ptr<testing::PeerConn> peer_;
  std::unique_ptr<testing::TlsServer> tlsServer_;
};

TEST_P(StreamRead, ReadGetsBytesThatComeLater) {
  auto s = connect();
  ASSERT_TRUE(s);
  s->setReadDeadline(deadlineIn(5s));
  auto reader = std::async(std::launch::async, [s] { return testing::readExactly(*s, 5); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  peerSends(*s, "quote");
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "quote");
}

TEST_P(StreamRead, ReadDeadlineEndsARead) {
  auto s = connect();
  ASSERT_TRUE(s);
  const auto start = Clock::now();
  s->setReadDeadline(start + 100ms);
  char buf[16];
  auto r = s->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_LT(Clock::now() - start, 3s);
  // Still usable after the time-out.
  s->setReadDeadline(deadlineIn(5s));
  peerSends(*s, "again");
  EXPECT_EQ(testing::readExactly(*s, 5), "again");
}

TEST_P(StreamRead, CloseWakesTheReader) {
  auto s = connect();
  ASSERT_TRUE(s);
  s->setReadDeadline(std::nullopt);  // only close() ends it
  auto reader = std::async(std::launch::async, [s] {
    char buf[16];
    return s->read(buf);
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  s->close();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::kClosed);
  EXPECT_FALSE(s->write("x").has_value());
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamRead,
                         ::testing::Values(Case{"Tcp", false, false}, Case{"TcpBusy", false, true},
                                           Case{"Tls", true, false}, Case{"TlsBusy", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fix
