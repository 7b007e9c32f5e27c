// SubscribeMarketData: the request on the wire, its numbering and storing,
// the subscription maps, and each refusal.
#include <fstream>
#include <regex>
#include <sstream>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened yields an empty string, so a missing store file shows up as a failed
// comparison and not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using SubscribeTest = DecoderFixture;

TEST_F(SubscribeTest, SendsTheRequestNumberedStoredAndSubscribed) {
  ASSERT_TRUE(attachPeer());
  s->setOutSeqNumForTest(1);  // the Logon took number 1
  const int64_t before = nowNanos();

  auto id = gw->SubscribeMarketData("RUZU2", "EURUSD");
  const int64_t after = nowNanos();
  ASSERT_TRUE(id.has_value()) << id.error().message();

  // MD_<symbol>_<nanoseconds since the epoch>, taken during the call.
  std::smatch m;
  // Nanosecond counts have 19 digits from 2001 on, for as long as a signed 64-bit count lasts
  // (2262), so stoll can't overflow on a real reading.
  ASSERT_TRUE(std::regex_match(*id, m, std::regex("MD_EURUSD_([0-9]{19})"))) << *id;
  const int64_t ns = std::stoll(m[1]);
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);

  const std::string wire = peer.read().value_or("");
  const auto fields = splitFields(wire);
  // 7 header fields, the 12 compared below and the CheckSum make 20. Asserted because the indexing
  // and iterator arithmetic that follow need them; a read that got nothing arrives here as an
  // empty string.
  ASSERT_EQ(fields.size(), 20u) << formatFIXMessage(wire);
  EXPECT_EQ(fields[0], "8=FIX.4.4");
  EXPECT_EQ(fields[2], "35=V");
  EXPECT_EQ(fields[3], "49=RUZU2");
  EXPECT_EQ(fields[4], "56=RUZU");
  EXPECT_EQ(fields[5], "34=2");
  EXPECT_TRUE(
      std::regex_match(fields[6], std::regex("52=[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}")))
      << fields[6];
  // Order is part of the check: in a FIX repeating group the entries follow their count, so 269
  // twice must come after 267=2, and 55 directly after 146=1.
  const std::vector<std::string> tail(fields.begin() + 7, fields.end() - 1);
  const std::vector<std::string> expected = {"262=" + *id, "263=1",      "264=0",    "267=2",
                                             "269=0",      "269=1",      "146=1",    "55=EURUSD",
                                             "460=4",      "167=FXSPOT", "207=RUZU", "15=USD"};
  EXPECT_EQ(tail, expected);
  // Framing: rebuilding the body gives the same BodyLength and CheckSum.
  const size_t bodyStart = wire.find("35=");
  // Searched from the end, as the characters 10= could also occur inside the body, for example in
  // a tag 110.
  const size_t trailer = wire.rfind("10=");
  EXPECT_EQ(buildMessage("FIX.4.4", std::string_view(wire).substr(bodyStart, trailer - bodyStart)),
            wire);

  EXPECT_EQ(gw->GetDetailedStatus().at("RUZU2").OutSeqNum, 2);
  // The number before the colon is the last one sent, 2, not the next to use.
  EXPECT_EQ(readFile(storePath("RUZU2.seqnums")), "2:0");
  EXPECT_EQ(s->outbound().stored(2), wire);
  // In the file a record starts with its number and a bar, and the field separator is written as
  // the two characters ^A; the copy compared above has the raw bytes.
  EXPECT_TRUE(readFile(storePath("RUZU2.msgs")).starts_with("2|8=FIX.4.4^A9="));
  EXPECT_EQ(gw->subscriptions().byMDReqID(), (std::map<std::string, std::string>{{*id, "EURUSD"}}));
  EXPECT_EQ(gw->subscriptions().bySymbol(), (std::map<std::string, std::string>{{"EURUSD", *id}}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[FIX] Sent MarketDataRequest to RUZU Market Data Feed: "
                                     "MDReqID=" +
                                     *id + ", Symbol=EURUSD, SeqNum=2"});
}

TEST_F(SubscribeTest, SecondRequestForSymbolKeepsBothAndRepointsSymbol) {
  ASSERT_TRUE(attachPeer());
  auto first = gw->SubscribeMarketData("RUZU2", "EURUSD");
  auto second = gw->SubscribeMarketData("RUZU2", "EURUSD");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(gw->subscriptions().byMDReqID(),
            (std::map<std::string, std::string>{{*first, "EURUSD"}, {*second, "EURUSD"}}));
  EXPECT_EQ(gw->subscriptions().bySymbol(),
            (std::map<std::string, std::string>{{"EURUSD", *second}}));
  // Braced initializers are evaluated left to right, so element 0 is the message sent first.
  const std::vector<std::string> wire = {peer.read().value_or(""), peer.read().value_or("")};
  EXPECT_EQ(extractTag(wire[0], "34"), "1");
  EXPECT_EQ(extractTag(wire[0], "262"), *first);
  EXPECT_EQ(extractTag(wire[1], "34"), "2");
  EXPECT_EQ(extractTag(wire[1], "262"), *second);
}

// An empty symbol is not refused: it goes out as 55= with no value and becomes an ordinary key in
// the map.
TEST_F(SubscribeTest, EmptySymbolIsSentAsAnEmptyField) {
  ASSERT_TRUE(attachPeer());
  auto id = gw->SubscribeMarketData("RUZU2", "");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("MD__[0-9]{19}"))) << *id;
  const std::string wire = peer.read().value_or("");
  EXPECT_TRUE(containsTag(wire, "55", "")) << formatFIXMessage(wire);
  EXPECT_EQ(gw->subscriptions().bySymbol().at(""), *id);
}

// The order of the checks shows in the error: an unknown session first, then the status, then the
// connection. The DISCONNECTED row has no connection either, yet its error is about the status.
// The cases share one gateway, so a change left by one would also fail those after it.
TEST_F(SubscribeTest, RefusesWithoutChangingAnything) {
  struct Case {
    std::string sessionID;
    std::string status;
    bool withConn;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NOPE", kLoggedIn, true, "session not found: NOPE"},
      {"RUZU2", kConnecting, true, "session not logged in: CONNECTING"},
      {"RUZU2", kConnected, true, "session not logged in: CONNECTED"},
      {"RUZU2", kDisconnected, false, "session not logged in: DISCONNECTED"},
      {"RUZU2", kLoggedIn, false, "connection not available"},
  };
  ASSERT_TRUE(attachPeer());
  auto conn = s->connectionForTest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    s->setLinkForTest(c.status, c.withConn ? conn : nullptr);
    auto id = gw->SubscribeMarketData(c.sessionID, "EURUSD");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_EQ(s->numbers().out, 0);
    EXPECT_TRUE(gw->subscriptions().byMDReqID().empty());
    EXPECT_TRUE(gw->subscriptions().bySymbol().empty());
    EXPECT_FALSE(s->outbound().stored(1).has_value());
  }
  EXPECT_FALSE(peer.read(100ms).has_value());  // nothing reached the wire
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SubscribeTest, FailedWriteKeepsEntriesNumberAndStoredMessage) {
  ASSERT_TRUE(attachPeer());
  s->connectionForTest()->stream().close();
  // A probe write gives the platform's own error text, from which the message expected below is
  // built.
  const auto writeError = s->connectionForTest()->stream().write("x");
  ASSERT_FALSE(writeError.has_value());

  auto id = gw->SubscribeMarketData("RUZU2", "GBPUSD");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(),
            "failed to send market data request: " + writeError.error().message());
  // Number, stored message and subscription are taken before the write and not rolled back. So
  // number 1 stays used up and is not given to a message with other content, and the stored copy
  // remains available under it.
  EXPECT_EQ(s->numbers().out, 1);
  EXPECT_EQ(readFile(storePath("RUZU2.seqnums")), "1:0");
  const auto stored = s->outbound().stored(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(extractTag(*stored, "55"), "GBPUSD");
  // The call returned an error and no ID, so the ID is read from the stored message.
  const std::string mdReqID(extractTag(*stored, "262"));
  EXPECT_EQ(gw->subscriptions().byMDReqID(),
            (std::map<std::string, std::string>{{mdReqID, "GBPUSD"}}));
  EXPECT_EQ(gw->subscriptions().bySymbol(),
            (std::map<std::string, std::string>{{"GBPUSD", mdReqID}}));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace fix::testing
