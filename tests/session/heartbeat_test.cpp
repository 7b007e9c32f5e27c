// The watch over a silent peer: a TestRequest after HeartBtInt plus about
// 20 % with nothing received, a Logout and a disconnect when that goes
// unanswered too, and neither while the peer talks or answers.
#include <gtest/gtest.h>

#include <thread>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kName = "RUZU Market Data Feed";

class SilenceTest : public GatewayFixture {
 protected:
  // A period of 500 ms with the production share: a TestRequest after
  // 600 ms of silence, the Logout 500 ms after that.
  static constexpr auto kPeriod = std::chrono::milliseconds(500);
  static constexpr auto kAsk = std::chrono::milliseconds(600);

  void SetUp() override {
    auto t = fastTimings();
    t.heartbeat = kPeriod;
    t.silencePercent = Timings::production().silencePercent;
    makeGateway(nullptr, t);
  }
};

TEST_F(SilenceTest, SilentPeerIsAskedThenLoggedOut) {
  const auto start = Clock::now();
  logIn();
  auto testRequest = peer.readType("1", std::chrono::seconds(3));
  ASSERT_TRUE(testRequest.has_value());
  EXPECT_GE(Clock::now() - start, kAsk);
  EXPECT_TRUE(validateMessage(*testRequest).has_value());
  EXPECT_EQ(extractTag(*testRequest, "112"), "TEST-1");
  const std::string seq(extractTag(*testRequest, "34"));

  auto logout = peer.readType("5", std::chrono::seconds(3));
  ASSERT_TRUE(logout.has_value());
  EXPECT_GE(Clock::now() - start, kAsk + kPeriod);
  EXPECT_EQ(extractTag(*logout, "58"), "No answer to TestRequest");
  EXPECT_TRUE(peer.waitClosed());
  EXPECT_TRUE(waitStatus(kDisconnected));
  EXPECT_TRUE(gw->waitForTasks(std::chrono::seconds(2)));

  const std::vector<std::string> want = {
      "[FIX] Sent TestRequest to " + kName + ": SeqNum=" + seq + ", TestReqID=TEST-1",
      "[FIX] No answer to TestRequest from " + kName + ", disconnecting",
      "[FIX] Sent Logout to " + kName + ": SeqNum=" + std::string(extractTag(*logout, "34")) +
          ", Text=No answer to TestRequest",
      "[FIX] Disconnected from " + kName};
  const auto lines = log.lines();
  auto at = lines.begin();
  for (const auto& w : want) {
    at = std::find(at, lines.end(), w);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << w;
  }
  // Stored like any session message: in the history, not kept for resending.
  EXPECT_NE(readFile(dir.file("RUZU2.msgs")).value_or("").find("\n" + seq + "|"),
            std::string::npos);
  EXPECT_FALSE(s->outbound().stored(std::stoll(seq)).has_value());
}

TEST_F(SilenceTest, AnsweredTestRequestsKeepTheSession) {
  auto spoke = Clock::now();  // the peer's last word is no earlier than this
  logIn();
  // Each answer (a Heartbeat with the TestReqID) starts the silence anew:
  // the next TestRequest, with a fresh TestReqID, comes a full wait later
  // instead of a Logout.
  for (int n = 1; n <= 3; ++n) {
    const std::string id = "TEST-" + std::to_string(n);
    SCOPED_TRACE(id);
    auto testRequest = peer.readType("1", std::chrono::seconds(3));  // a Logout would be skipped,
    ASSERT_TRUE(testRequest.has_value());  // and the close then ends the wait
    EXPECT_GE(Clock::now() - spoke, kAsk);
    EXPECT_EQ(extractTag(*testRequest, "112"), id);
    spoke = Clock::now();
    ASSERT_TRUE(peer.sendMsg("0", "112=" + id + "|"));
  }
  EXPECT_EQ(status(), kLoggedIn);
  EXPECT_FALSE(log.contains("No answer to TestRequest"));
}

TEST_F(SilenceTest, TrafficKeepsTestRequestsAway) {
  logIn();
  // Something every 100 ms for five periods: never 600 ms of silence.
  for (int i = 0; i < 25; ++i) {
    if (i % 2) {
      ASSERT_TRUE(peer.sendMsg("0"));
    } else {
      ASSERT_TRUE(peer.sendMsg("W", "55=EURUSD|268=1|269=0|270=1.1|271=1|"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(log.contains("[FIX] Sent TestRequest"));
  EXPECT_EQ(status(), kLoggedIn);
}

}  // namespace
}  // namespace fix::testing
