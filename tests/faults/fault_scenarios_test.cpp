// Faults and bad input against a logged-in session: each ends in a defined
// state with a clear line, the process stays up, and no sequence number is
// reused or lost (checked in the .seqnums and .msgs files).
#include <gtest/gtest.h>

#include <filesystem>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

class FaultTest : public GatewayFixture {
 protected:
  void SetUp() override {
    auto t = fastTimings();
    t.heartbeat = std::chrono::seconds(30);  // only what each test sends
    makeGateway(nullptr, t);
  }

  // The MsgSeqNums of the .msgs history, in file order.
  std::vector<int64_t> historyNumbers() {
    std::vector<int64_t> out;
    const std::string text = readFile(dir.file("RUZU2.msgs")).value_or("");
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t bar = text.find('|', pos);
      out.push_back(std::stoll(text.substr(pos, bar - pos)));
      pos = text.find('\n', pos) + 1;
    }
    return out;
  }
};

TEST_F(FaultTest, PeerVanishesMidMessage) {
  logIn();  // Logon 1 out, 1 in
  const std::string hb = peer.make("0");
  peer.send(hb.substr(0, hb.size() / 2));
  peer.close();
  ASSERT_TRUE(log.waitFor("[FIX] Read error for RUZU Market Data Feed: EOF"));
  ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
  EXPECT_EQ(status(), kDisconnected);
  EXPECT_FALSE(log.contains("Received Heartbeat"));  // the half message was never handled
  // The Logout took number 2 (its write may fail); nothing was reused.
  EXPECT_EQ(readFile(dir.file("RUZU2.seqnums")), "2:1");
  EXPECT_EQ(historyNumbers(), (std::vector<int64_t>{1, 2}));
}

TEST_F(FaultTest, ConnectionResetDuringAResend) {
  logIn();                                                  // Logon 1
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD"));  // request 2
  ASSERT_TRUE(peer.readType("V"));
  peer.sendMsg("2", "7=1|16=0|");
  peer.reset();
  ASSERT_TRUE(log.waitFor("[FIX] Read error for RUZU Market Data Feed:"));
  ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
  EXPECT_EQ(status(), kDisconnected);
  // Reconnect: numbering continues after the Logout (3), nothing reused.
  peer.nextSeq = 3;
  logIn();
  EXPECT_EQ(outSeqNum(), 4);
  EXPECT_EQ(historyNumbers(), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(FaultTest, HugeBodyLengthIsReportedAndIgnored) {
  logIn();
  std::string hb = peer.make("0", "", 2);
  const std::string len(extractTag(hb, "9"));
  hb.replace(hb.find("\x01"
                     "9=") +
                 3,
             len.size(), "99999999999999999999");
  peer.send(hb);
  ASSERT_TRUE(log.waitFor(
      "[FIX] Message validation error for RUZU Market Data Feed: checksum validation failed"));
  EXPECT_FALSE(log.contains("[FIX] Received Heartbeat from"));
  EXPECT_EQ(status(), kLoggedIn);
  EXPECT_EQ(inSeqNum(), 1);
}

TEST_F(FaultTest, SequenceFileReplacedByGarbageBetweenRuns) {
  logIn();
  ASSERT_TRUE(gw->Disconnect("RUZU2"));
  ASSERT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
  peer.close();
  std::string garbage(1 << 20, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<char>(i * 131 % 251);
    if (garbage[i] == ':') garbage[i] = '#';  // no line can split into two parts
  }
  writeFile(dir.file("RUZU2.seqnums"), garbage);
  // The peer starts afresh too, so no gap and no ResendRequest races the
  // numbers read below.
  peer.nextSeq = 1;
  log.clear();
  makeGateway(nullptr, fastTimings());
  // No usable line: the history (the Logon and the Logout) says which
  // numbers were taken, and the log says the file was not used.
  EXPECT_TRUE(log.contains("[FIX] Stored sequence numbers of RUZU2 cannot be used: "));
  EXPECT_EQ(outSeqNum(), 2);
  // The next logon goes on from there; the file holds exactly the new numbers.
  const std::string logon = logIn();
  EXPECT_EQ(extractTag(logon, "34"), "3");
  peer.sendMsg("0");
  // The line is logged before the number is saved: wait for the file.
  EXPECT_TRUE(waitSeqFile("3:2"));
  EXPECT_EQ(outSeqNum(), 3);
  EXPECT_EQ(inSeqNum(), 2);
}

TEST_F(FaultTest, StoreDirectoryGoneWhileRunning) {
  logIn();
  // The directory is moved away and a plain file takes its place: nothing
  // can be created under the path any more.
  const std::string moved = dir.path() + ".moved";
  std::filesystem::rename(dir.path(), moved);
  writeFile(dir.path(), "not a directory");
  peer.sendMsg("1", "112=A|");
  auto hb = peer.readType("0");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(extractTag(*hb, "34"), "2");
  peer.sendMsg("1", "112=B|");
  hb = peer.readType("0");
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(extractTag(*hb, "34"), "3");
  EXPECT_EQ(status(), kLoggedIn);
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD").has_value());
  EXPECT_EQ(s->outbound().stored(4).has_value(), true);  // in memory still
  std::filesystem::remove(dir.path());
  std::filesystem::rename(moved, dir.path());
}

TEST_F(FaultTest, ProxyStallingAfterTheGreeting) {
  Listener proxy;
  makeGateway([&](GatewayConfig& c) { useProxy(c, proxy.port()); });
  ASSERT_TRUE(gw->Connect("RUZU2"));
  auto first = proxy.accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->recvExactly(3), std::string("\x05\x01\x02", 3));
  first->send(std::string("\x05\x02", 2));  // then silence
  // The SOCKS5 deadline (1 s here) passes; HTTP CONNECT on a new connection
  // meets the same silence until its own deadline (2 s here).
  auto second = proxy.accept(std::chrono::seconds(3));
  ASSERT_TRUE(second);
  ASSERT_TRUE(log.waitFor(
      "[FIX] Failed to connect to RUZU Market Data Feed: failed to read proxy response: ",
      std::chrono::seconds(5)));
  EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth response failed: "));
  EXPECT_TRUE(waitStatus(kDisconnected));
  EXPECT_TRUE(first->waitClosed());
  EXPECT_TRUE(second->waitClosed());
  EXPECT_EQ(outSeqNum(), 0);  // no Logon was numbered
}

TEST_F(FaultTest, DisconnectWhileDialingEndsTheAttempt) {
  Listener proxy;
  makeGateway([&](GatewayConfig& c) { useProxy(c, proxy.port()); });
  ASSERT_TRUE(gw->Connect("RUZU2"));
  auto socks = proxy.accept();
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->recvExactly(3), std::string("\x05\x01\x02", 3));
  socks->send(std::string("\x05\xff", 2));  // no method: HTTP CONNECT next
  auto tunnel = proxy.accept();
  ASSERT_TRUE(tunnel);
  ASSERT_FALSE(tunnel->recvSome().empty());  // the CONNECT request
  // The caller gives up while the tunnel is still being set up.
  ASSERT_TRUE(gw->Disconnect("RUZU2"));
  tunnel->send("HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_TRUE(tunnel->waitClosed());
  ASSERT_TRUE(gw->waitForTasks(3s));
  EXPECT_EQ(status(), kDisconnected);
  EXPECT_FALSE(log.contains("[FIX] Sending Logon"));
  EXPECT_FALSE(log.contains("[FIX] Logged in"));
  EXPECT_EQ(outSeqNum(), 0);
}

}  // namespace
}  // namespace fix::testing
