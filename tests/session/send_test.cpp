// The one outbound path under load: while the reader answers a TestRequest
// flood, our Heartbeats fall due, the reader asks for the flood's gaps and
// an API caller subscribes, every message that takes a
// number reaches the wire one above the one before, and the copies and gap
// fills that serve a ResendRequest go out as one unbroken run.
#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

class SendOrderTest : public GatewayFixture {};

int64_t number(std::string_view msg, std::string_view tag) {
  return std::stoll(std::string(extractTag(msg, tag)));
}

TEST_F(SendOrderTest, NumbersReachTheWireInOrderUnderAFlood) {
  auto t = fastTimings();
  t.heartbeat = std::chrono::milliseconds(5);  // ticks all through the flood
  t.silencePercent = 1000000;                  // the peer's pauses are not silence here
  makeGateway(nullptr, t);
  logIn();  // Logon 1

  // A caller subscribing beside the flood, a few times per burst.
  std::counting_semaphore<> permits(0);
  std::jthread subscriber([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (permits.try_acquire_for(std::chrono::milliseconds(50))) {
        (void)gw->SubscribeMarketData("RUZU2", "EURUSD");
      }
    }
  });

  std::vector<std::string> wire;  // every message the gateway wrote, in order
  int asked = 0, answered = 0, served = 0;
  auto take = [&] {
    for (std::string& m : peer.readAvailable(std::chrono::seconds(2))) {
      const std::string_view type = extractTag(m, "35");
      if (type == "2") {
        // A gap fill over the whole range asked for, as a peer with nothing
        // to resend answers.
        peer.sendMsg("4", fmt::format("43=Y|123=Y|36={}|", number(m, "16") + 1), number(m, "7"));
        ++served;
      } else if (type == "0" && extractTag(m, "112").starts_with("F")) {
        ++answered;
      }
      wire.push_back(std::move(m));
    }
  };

  constexpr int kBursts = 60;
  constexpr int kPerBurst = 100;
  for (int b = 0; b < kBursts; ++b) {
    peer.nextSeq += 1 + b % 3;  // a gap of one to three numbers before every burst
    std::string burst;
    for (int i = 0; i < kPerBurst; ++i) {
      burst += peer.make("1", fmt::format("112=F{}|", asked++));
      // Our numbers so far, asked for again in the middle of two bursts.
      if ((b == 20 || b == 40) && i == kPerBurst / 2) burst += peer.make("2", "7=1|16=0|");
    }
    ASSERT_TRUE(peer.send(burst));
    permits.release(3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < asked && std::chrono::steady_clock::now() < deadline) take();
    ASSERT_EQ(answered, asked) << "burst " << b;
  }
  subscriber.request_stop();
  subscriber.join();
  EXPECT_GT(served, 0);

  // Numbered messages: each one above the one before. Copies and gap fills
  // (43=Y): runs that start at BeginSeqNo 1, go on without a hole, and cover
  // exactly the numbers sent before the run began.
  int64_t last = 1;
  std::optional<int64_t> runEnd;  // the number the current run covers next
  int runs = 0, copies = 0;
  for (const std::string& m : wire) {
    ASSERT_TRUE(validateMessage(m).has_value()) << bars(m);
    const int64_t n = number(m, "34");
    if (extractTag(m, "43") != "Y") {
      if (runEnd) {
        EXPECT_EQ(*runEnd, last + 1) << "a run ended short of the numbers sent before it";
        runEnd.reset();
      }
      ASSERT_EQ(n, last + 1) << bars(m);
      last = n;
      continue;
    }
    if (!runEnd) {
      ASSERT_EQ(n, 1) << "a run broken by a numbered message: " << bars(m);
      runEnd = 1;
      ++runs;
    }
    ASSERT_EQ(n, *runEnd) << bars(m);
    if (extractTag(m, "35") == "4") {
      EXPECT_EQ(extractTag(m, "123"), "Y");
      runEnd = number(m, "36");
    } else {
      EXPECT_EQ(extractTag(m, "35"), "V") << "only application messages are resent";
      runEnd = n + 1;
      ++copies;
    }
  }
  EXPECT_FALSE(runEnd.has_value()) << "the last run was not followed by a numbered message";
  EXPECT_EQ(runs, 2);
  EXPECT_GT(copies, 0);
  EXPECT_EQ(status(), kLoggedIn);
}

}  // namespace
}  // namespace fix::testing
