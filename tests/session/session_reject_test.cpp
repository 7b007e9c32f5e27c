// Session-level Rejects: a SequenceReset that would lower the number
// expected is refused, and the session goes on.
#include <gtest/gtest.h>

#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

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
