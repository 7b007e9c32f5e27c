// A session's connection over a real loopback stream: its end is claimed
// once, a cut-off closes the stream and cancels the reader's hand-over
// whichever comes first, and only the reader's own thread reads it.
#include "fix/session/connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "fix/transport/tcp.h"
#include "support/loopback.h"

namespace fix::testing {
namespace {

struct Pair {
  std::shared_ptr<Connection> conn;
  std::unique_ptr<PeerConn> peer;
};

Pair connect(Listener& listener) {
  auto stream = dialTCP("127.0.0.1", listener.port(), std::chrono::seconds(2));
  if (!stream) return {};
  return Pair{std::make_shared<Connection>(*stream), listener.accept()};
}

TEST(ConnectionTest, TheEndIsClaimedOnce) {
  Listener listener;
  auto [conn, peer] = connect(listener);
  ASSERT_TRUE(conn && peer);
  EXPECT_FALSE(conn->endClaimed());
  EXPECT_TRUE(conn->claimEnd());
  EXPECT_FALSE(conn->claimEnd());  // the second claimer leaves it to the first
  EXPECT_TRUE(conn->endClaimed());
  // Claiming closes nothing: the claimer still sends its Logout.
  EXPECT_TRUE(conn->stream().write("x").has_value());
  EXPECT_EQ(peer->recvSome(), "x");
}

TEST(ConnectionTest, ACutOffClosesTheStreamAndCancelsTheHandOverWhicheverComesFirst) {
  for (const bool handOverFirst : {true, false}) {
    SCOPED_TRACE(handOverFirst ? "hand-over, then cut-off" : "cut-off, then hand-over");
    Listener listener;
    auto [conn, peer] = connect(listener);
    ASSERT_TRUE(conn && peer);
    HandOver handing("RUZU2");
    if (handOverFirst) conn->setHandOver(&handing);
    EXPECT_FALSE(conn->cutOffByOthers());
    conn->cutOff();
    if (!handOverFirst) conn->setHandOver(&handing);
    EXPECT_TRUE(handing.cancelled());
    EXPECT_TRUE(conn->cutOffByOthers());
    EXPECT_TRUE(peer->waitClosed());
    EXPECT_FALSE(conn->stream().write("x").has_value());
    conn->setHandOver(nullptr);
  }
}

TEST(ConnectionTest, OnlyItsReadersThreadReadsIt) {
  Listener listener;
  auto first = connect(listener);
  auto second = connect(listener);
  ASSERT_TRUE(first.conn && second.conn);
  std::thread reader([&] {
    first.conn->readOnThisThread();
    EXPECT_TRUE(first.conn->readByThisThread());
    EXPECT_FALSE(second.conn->readByThisThread());
  });
  reader.join();
  EXPECT_FALSE(first.conn->readByThisThread());  // a caller's thread may wait for its answer
}

}  // namespace
}  // namespace fix::testing
