// Session-level Rejects: inbound messages whose CompIDs are not the
// session's (refused, not handled, and the session ends), and a
// SequenceReset that would lower the number expected (refused, the session
// goes on).
#include <gtest/gtest.h>

#include "fix/codec/message.h"
#include "fix/session/comp_ids.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

// The session is RUZU2 (SenderCompID RUZU2) to RUZU (TargetCompID RUZU).
TEST(FindCompIDProblem, ChecksEachFieldThatIsThere) {
  TempDir dir;
  auto gw = *newGatewayImpl(testConfig(dir.path(), 1), Timings::production());
  const LPSession& s = *gw->session("RUZU2");
  struct Case {
    const char* fields;
    const char* tag;  // null: no problem
    const char* received;
  };
  const Case cases[] = {
      {"35=0|49=RUZU|56=RUZU2|34=2|", nullptr, ""},
      {"35=0|34=2|", nullptr, ""},
      {"35=0|49=RUZU|34=2|", nullptr, ""},
      {"35=0|56=RUZU2|34=2|", nullptr, ""},
      {"35=0|149=X|156=Y|34=2|", nullptr, ""},  // other tags that end in 49 and 56
      {"35=0|49=EVIL|56=RUZU2|34=2|", "49", "EVIL"},
      {"35=0|49=RUZUX|56=RUZU2|34=2|", "49", "RUZUX"},
      {"35=0|49=ruzu|56=RUZU2|34=2|", "49", "ruzu"},
      {"35=0|49=|56=RUZU2|34=2|", "49", ""},
      {"35=0|49=RUZU|56=RUZU1|34=2|", "56", "RUZU1"},
      {"35=0|56=RUZU|34=2|", "56", "RUZU"},  // the two swapped: 56 alone is wrong
      {"35=0|49=RUZU2|56=RUZU|34=2|", "49", "RUZU2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string msg = soh(c.fields);
    const auto problem = findCompIDProblem(s, msg);
    ASSERT_EQ(problem.has_value(), c.tag != nullptr);
    if (!problem) continue;
    EXPECT_EQ(problem->tag, c.tag);
    EXPECT_EQ(problem->received, c.received);
    EXPECT_EQ(problem->expected, std::string_view(c.tag) == "49" ? "RUZU" : "RUZU2");
  }
}

class SessionRejectTest : public GatewayFixture {
 protected:
  // A fresh gateway in a store of its own, logged in: the counterparty's
  // next message is number 2.
  void logInFresh(const TempDir& storeDir) {
    makeGateway([&](GatewayConfig& c) { c.StoreDir = storeDir.path(); });
    peer.nextSeq = 1;
    logIn();
  }
  // Ends the case's session and connection.
  void endCase() {
    (void)gw->Disconnect("RUZU2");
    EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));
    peer.close();
  }
};

// "35=W|...": a snapshot numbered 2 with these CompIDs.
std::string snapshot(std::string_view sender, std::string_view target) {
  return fixMsg(fmt::format(
      "35=W|49={}|56={}|34=2|52=20260101-00:00:00.000|55=EURUSD|268=1|269=0|270=1.1|271=1|", sender,
      target));
}

TEST_F(SessionRejectTest, ForeignMessageIsRefusedAndEndsTheSession) {
  struct Case {
    const char* name;
    std::string msg;
    std::string rejectFields;  // after the header, up to the CheckSum
    const char* line;
  };
  const Case cases[] = {
      {"SenderCompID", snapshot("EVIL", "RUZU2"),
       "45=2|371=49|372=W|373=9|58=SenderCompID must be RUZU|",
       "[FIX] CompID problem from RUZU Market Data Feed: SenderCompID (49) is EVIL, expected "
       "RUZU"},
      {"TargetCompID", snapshot("RUZU", "RUZU1"),
       "45=2|371=56|372=W|373=9|58=TargetCompID must be RUZU2|",
       "[FIX] CompID problem from RUZU Market Data Feed: TargetCompID (56) is RUZU1, expected "
       "RUZU2"},
      {"received value escaped", snapshot("EV\nIL", "RUZU2"),
       "45=2|371=49|372=W|373=9|58=SenderCompID must be RUZU|",
       "[FIX] CompID problem from RUZU Market Data Feed: SenderCompID (49) is EV\\x0AIL, "
       "expected RUZU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir storeDir;
    logInFresh(storeDir);
    log.clear();
    ASSERT_TRUE(peer.send(c.msg));
    auto reject = peer.readType("3");
    ASSERT_TRUE(reject.has_value());
    EXPECT_NE(bars(*reject).find("|" + c.rejectFields + "10="), std::string::npos) << bars(*reject);
    EXPECT_EQ(extractTag(*reject, "34"), "2");
    auto logout = peer.readType("5");
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(extractTag(*logout, "58"), extractTag(*reject, "58"));
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(waitStatus(kDisconnected));
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_EQ(log.count("[FIX] CompID problem"), 1u);
    EXPECT_TRUE(
        log.contains("[FIX] Sent Reject to RUZU Market Data Feed: SeqNum=2, RefSeqNum=2, Text=" +
                     std::string(extractTag(*reject, "58"))));
    // Not handled: no record, and its number not taken.
    EXPECT_FALSE(gw->GetMarketData().tryTake().has_value());
    EXPECT_FALSE(log.contains("[FIX] MarketData from"));
    EXPECT_EQ(inSeqNum(), 1);
    endCase();
  }
}

// Without the fields there is nothing to check: the message is handled.
TEST_F(SessionRejectTest, MessageWithoutCompIDsIsHandled) {
  TempDir storeDir;
  logInFresh(storeDir);
  ASSERT_TRUE(
      peer.send(fixMsg("35=W|34=2|52=20260101-00:00:00.000|55=EURUSD|268=1|269=0|270=1.1|271=1|")));
  auto md = gw->GetMarketData().takeUntil(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->Symbol, "EURUSD");
  EXPECT_EQ(inSeqNum(), 2);
  EXPECT_FALSE(log.contains("CompID problem"));
}

TEST_F(SessionRejectTest, LogonAnswerFromAnotherCompIDFailsTheLogon) {
  makeGateway();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readType("A").has_value());
  peer.send(fixMsg("35=A|49=EVIL|56=RUZU2|34=1|52=20260101-00:00:00.000|98=0|108=30|"));
  auto reject = peer.readType("3");
  ASSERT_TRUE(reject.has_value());
  EXPECT_NE(bars(*reject).find("|45=1|371=49|372=A|373=9|58=SenderCompID must be RUZU|10="),
            std::string::npos)
      << bars(*reject);
  auto logout = peer.readType("5");
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(extractTag(*logout, "58"), "SenderCompID must be RUZU");
  EXPECT_TRUE(peer.waitClosed());
  EXPECT_TRUE(
      log.waitFor("[FIX] Logon failed for RUZU Market Data Feed: SenderCompID must be RUZU"));
  EXPECT_TRUE(log.contains(
      "[FIX] CompID problem from RUZU Market Data Feed: SenderCompID (49) is EVIL, expected RUZU"));
  EXPECT_FALSE(log.contains("[FIX] Logged in"));
  EXPECT_TRUE(waitStatus(kDisconnected));
  EXPECT_EQ(inSeqNum(), 0);
}

// A reset below the number expected is refused with a Reject of its own
// reason; the session goes on.
TEST_F(SessionRejectTest, SequenceResetBelowTheExpectedNumberIsRejected) {
  TempDir storeDir;
  logInFresh(storeDir);
  peer.sendMsg("4", "36=1|");
  auto reject = peer.readType("3");
  ASSERT_TRUE(reject.has_value());
  EXPECT_NE(bars(*reject).find("|45=2|371=36|372=4|373=5|58=NewSeqNo 1 is below the expected "
                               "MsgSeqNum 2|10="),
            std::string::npos)
      << bars(*reject);
  EXPECT_TRUE(log.waitFor(
      "[FIX] Sent Reject to RUZU Market Data Feed: SeqNum=2, RefSeqNum=2, Text=NewSeqNo 1 is "
      "below the expected MsgSeqNum 2"));
  EXPECT_EQ(status(), kLoggedIn);
  EXPECT_FALSE(log.contains("[FIX] Sent Logout"));
}

}  // namespace
}  // namespace fix::testing
