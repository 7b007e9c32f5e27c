// Serving the counterparty's ResendRequests: possible-duplicate copies of
// stored messages and gap fills for the rest.
#include <gtest/gtest.h>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

class ResendTest : public GatewayFixture {
 protected:
  // Heartbeat ticks would interleave with what the tests read.
  void SetUp() override {
    auto t = fastTimings();
    t.heartbeat = std::chrono::seconds(30);
    makeGateway(nullptr, t);
  }
};

TEST_F(ResendTest, ServingAfterARestartFillsGapsAndResendsApplicationMessages) {
  // Numbers 1..10 were sent by an earlier run: nothing of them is stored.
  writeFile(dir.file("RUZU2.seqnums"), "10:0");
  SetUp();
  logIn();  // Logon is 11
  auto md = gw->SubscribeMarketData("RUZU2", "EURUSD");
  ASSERT_TRUE(md.has_value()) << md.error().message();  // MarketDataRequest is 12
  auto original = peer.readType("V");
  ASSERT_TRUE(original.has_value());
  peer.sendMsg("1", "112=T|");  // answered by Heartbeat 13
  ASSERT_TRUE(peer.readType("0").has_value());

  peer.sendMsg("2", "7=1|16=0|");
  // 1..11: one gap fill numbered 1 (nothing stored, then our Logon).
  auto fill = peer.read();
  ASSERT_TRUE(fill.has_value());
  EXPECT_EQ(bars(extractTag(*fill, "35")), "4");
  EXPECT_EQ(extractTag(*fill, "34"), "1");
  EXPECT_EQ(extractTag(*fill, "36"), "12");
  EXPECT_EQ(extractTag(*fill, "123"), "Y");
  EXPECT_EQ(extractTag(*fill, "43"), "Y");
  EXPECT_EQ(extractTag(*fill, "122"), extractTag(*fill, "52"));
  EXPECT_TRUE(validateMessage(*fill).has_value());
  // 12: the MarketDataRequest again, as a possible duplicate.
  auto copy = peer.read();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(extractTag(*copy, "35"), "V");
  EXPECT_EQ(extractTag(*copy, "34"), "12");
  EXPECT_EQ(extractTag(*copy, "43"), "Y");
  EXPECT_EQ(extractTag(*copy, "122"), extractTag(*original, "52"));
  EXPECT_EQ(extractTag(*copy, "262"), *md);
  EXPECT_TRUE(validateMessage(*copy).has_value()) << bars(*copy);
  // 13: the Heartbeat is covered by a gap fill of its own.
  auto fill2 = peer.read();
  ASSERT_TRUE(fill2.has_value());
  EXPECT_EQ(extractTag(*fill2, "34"), "13");
  EXPECT_EQ(extractTag(*fill2, "36"), "14");
  EXPECT_TRUE(log.waitFor("[FIX] Message 1 not found, sending GapFill"));
  EXPECT_TRUE(log.waitFor("[FIX] Resent message 12 to RUZU Market Data Feed"));
  EXPECT_TRUE(log.waitFor("[FIX] Message 13 not found, sending GapFill"));
  EXPECT_TRUE(log.contains(
      "[FIX] Sent SequenceReset to RUZU Market Data Feed: SeqNum=1, NewSeqNo=12, GapFill=true"));
  // Gap fills take no outgoing number.
  EXPECT_EQ(outSeqNum(), 13);
}

TEST_F(ResendTest, ServedRangeStopsAtTheLastNumberSent) {
  logIn();  // Logon is 1
  peer.sendMsg("2", "7=1|16=999999999999|");
  auto fill = peer.read();
  ASSERT_TRUE(fill.has_value());
  EXPECT_EQ(extractTag(*fill, "34"), "1");
  EXPECT_EQ(extractTag(*fill, "36"), "2");
  EXPECT_FALSE(peer.read(std::chrono::milliseconds(200)).has_value());
  // Begin above end, and a missing BeginSeqNo: nothing beyond the log line / one fill.
  peer.sendMsg("2", "7=5|16=4|");
  EXPECT_TRUE(log.waitFor(
      "[FIX] Received ResendRequest from RUZU Market Data Feed: BeginSeqNo=5, EndSeqNo=4"));
  EXPECT_FALSE(peer.read(std::chrono::milliseconds(200)).has_value());
  peer.sendMsg("2", "16=1|");
  auto fill0 = peer.read();
  ASSERT_TRUE(fill0.has_value());
  EXPECT_EQ(extractTag(*fill0, "34"), "1");
  EXPECT_EQ(extractTag(*fill0, "36"), "2");
}

// A write that fails ends the walk at once: the stream is broken, and every
// other sender of the session waits while the walk runs.
TEST_F(ResendTest, FailedWriteEndsTheWalk) {
  const std::string name = "RUZU Market Data Feed";
  struct Case {
    std::vector<int64_t> stored;  // application messages among 1..3, Heartbeats the rest
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3},
       {"[FIX] Resend to " + name +
        " stopped at message 1: write: use of closed network connection"}},
      {{2, 3},
       {"[FIX] Message 1 not found, sending GapFill",
        "[FIX] Resend to " + name +
            " stopped at message 1: write: use of closed network connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.size());
    ASSERT_TRUE(attachPeer());
    s->setOutSeqNumForTest(3);  // only this thread touches the session
    for (int64_t n = 1; n <= 3; ++n) {
      const bool application = std::ranges::count(c.stored, n) > 0;
      s->outbound().store(n, fixMsg(fmt::format("35={}|34={}|52=20240102-03:04:05.678|",
                                                application ? "V" : "0", n)));
    }
    s->connectionForTest()->stream().close();
    log.clear();
    s->handleResendRequest(MessageView(soh("35=2|7=1|16=0|")));
    std::vector<std::string> want = {"[FIX] Received ResendRequest from " + name +
                                     ": BeginSeqNo=1, EndSeqNo=0"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log.lines(), want);
  }
}

// The message without the fields a possible-duplicate copy changes (its
// length, checksum, SendingTime, PossDupFlag and OrigSendingTime).
std::string withoutResendFields(std::string_view msg) {
  std::string out;
  for (size_t start = 0, end; start < msg.size(); start = end + 1) {
    end = std::min(msg.find(kSOH, start), msg.size());
    const std::string_view field = msg.substr(start, end - start);
    const std::string_view tag = field.substr(0, field.find('='));
    if (tag != "9" && tag != "10" && tag != "43" && tag != "52" && tag != "122") {
      out.append(field).push_back('|');
    }
  }
  return out;
}

// Orders sent before a restart come back with their bytes: from the cache,
// from the history read back (older than the cache), and after the restart
// from the history indexed again.
TEST_F(ResendTest, OrdersAreResentWithTheirBytesFromTheHistoryAndAfterARestart) {
  logIn();  // Logon 1
  const int64_t n = OutboundStore::kCachedMessages + 2;
  std::vector<std::string> sent;  // number k + 2
  for (int64_t k = 0; k < n; ++k) {
    const NewOrder order{.Quantity = 1000 + static_cast<double>(k),
                         .Symbol = "EURUSD",
                         .Price = 1.1,
                         .ClOrdID = "R" + std::to_string(k)};
    ASSERT_TRUE(gw->SendOrder("RUZU2", order).has_value());
    auto m = peer.readType("D");
    ASSERT_TRUE(m.has_value());
    sent.push_back(*m);
  }
  auto expectCopy = [&](int64_t seq) {
    SCOPED_TRACE(seq);
    auto copy = peer.read();
    ASSERT_TRUE(copy.has_value());
    const std::string& original = sent[static_cast<size_t>(seq - 2)];
    EXPECT_EQ(withoutResendFields(*copy), withoutResendFields(original));
    EXPECT_EQ(extractTag(*copy, "43"), "Y");
    EXPECT_EQ(extractTag(*copy, "122"), extractTag(original, "52"));
    EXPECT_TRUE(validateMessage(*copy).has_value()) << bars(*copy);
  };
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted);
    if (restarted) {
      TearDown();
      gw.reset();
      s.reset();
      SetUp();
      logIn();
    }
    // The oldest (read back from the history) and the latest (cached, and
    // after the restart read back too).
    peer.sendMsg("2", "7=2|16=2|");
    expectCopy(2);
    peer.sendMsg("2", fmt::format("7={}|16={}|", n + 1, n + 1));
    expectCopy(n + 1);
  }
  EXPECT_EQ(s->outbound().resendable(), static_cast<size_t>(n));
}

TEST_F(ResendTest, PossDupCopyKeepsLengthAndChecksumRight) {
  // Bodies whose length gains a digit when 43 and 122 are added.
  for (size_t pad : {0, 40, 57, 60, 900}) {
    SCOPED_TRACE(pad);
    const std::string body =
        "35=V|49=RUZU2|56=RUZU|34=12|52=20240102-03:04:05.678|262=" + std::string(pad, 'x') +
        "|55=EURUSD|";
    const std::string stored = buildMessage("FIX.4.4", soh(body));
    const std::string copy = OutboundPath::addPossDupFlag(stored);
    EXPECT_TRUE(validateMessage(copy).has_value()) << bars(copy);
    EXPECT_NE(bars(copy).find("|43=Y|122=20240102-03:04:05.678|262="), std::string::npos);
    EXPECT_EQ(extractTag(copy, "34"), "12");
  }
}

}  // namespace
}  // namespace fix::testing
