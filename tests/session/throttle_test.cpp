// The throttle on a session's application messages: its bucket on its own
// (room, refusals, the caller's wait), and a logged-on session that sends a
// burst of orders from several threads, which reach the counterparty
// within the limit, none lost, while Heartbeats go out unhindered.
#include "fix/session/throttle.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ThrottleTest, BurstThenRefusedOrWaitedForByTheCallersDeadline) {
  SessionCounters counters;
  Throttle t(ThrottleSettings{.perSecond = 10, .burst = 3}, "LPX", counters);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.take()) << i;
  auto refused = t.take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "throttled: session LPX is at its limit (10 a second, burst 3)");
  // The next token is due within 100 ms: a shorter wait is refused at
  // once, a longer one waits for it.
  const auto before = Clock::now();
  auto tooShort = t.take(20ms);
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(),
            "throttled: session LPX is at its limit (10 a second, burst 3), and no room comes "
            "within 20 ms");
  EXPECT_LT(Clock::now() - before, 20ms);
  EXPECT_TRUE(t.take(1000ms));
  const auto waited = Clock::now() - before;
  EXPECT_GT(waited, 50ms);
  EXPECT_LT(waited, 1000ms);
  EXPECT_EQ(counters.throttleRefused.load(), 2u);
  EXPECT_EQ(counters.throttleDelayed.load(), 1u);

  Throttle none(ThrottleSettings{}, "LPX", counters);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(none.take());
}

// A caller waiting for a token when the session stops is woken at once and
// refused, and so is every later one: no call outlives the gateway's Close.
TEST(ThrottleTest, CloseWakesAndRefusesTheWaiters) {
  SessionCounters counters;
  Throttle t(ThrottleSettings{.perSecond = 1, .burst = 1}, "LPX", counters);
  ASSERT_TRUE(t.take());
  Result<void> waited;
  const auto before = Clock::now();
  std::thread waiter([&] { waited = t.take(30s); });
  // The waiter's token is due in a second; the close comes well before.
  std::this_thread::sleep_for(50ms);
  t.close();
  waiter.join();
  EXPECT_LT(Clock::now() - before, 900ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "session LPX is closed");
  auto later = t.take(30s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "session LPX is closed");
}

// The most of `times` that fall in any window of `width` from one of them.
template <typename TimePoint>
size_t mostInAnyWindow(std::vector<TimePoint> times, std::chrono::milliseconds width) {
  std::sort(times.begin(), times.end());
  size_t most = 0;
  for (size_t i = 0, j = 0; i < times.size(); ++i) {
    while (j < times.size() && times[j] < times[i] + width) ++j;
    most = std::max(most, j - i);
  }
  return most;
}

class ThrottledSessionTest : public GatewayFixture {
 protected:
  void start(int64_t perSecond, int64_t burst, std::chrono::milliseconds wait) {
    makeGateway([&](GatewayConfig& c) {
      c.Sessions[0].ThrottlePerSecond = perSecond;
      c.Sessions[0].ThrottleBurst = burst;
      c.Sessions[0].ThrottleWait = wait;
    });
    logIn();
  }

  static NewOrder order(int n) {
    return NewOrder{.side = Side::kBuy,
                    .Quantity = 1000,
                    .Symbol = "EURUSD",
                    .Price = 1.08,
                    .ClOrdID = "T-" + std::to_string(n)};
  }
};

TEST_F(ThrottledSessionTest, ABurstReachesThePeerWithinTheLimitAndNoneIsLost) {
  constexpr int kPerSecond = 100, kBurst = 10, kOrders = 500, kThreads = 4;
  start(kPerSecond, kBurst, 10s);
  // When each order reached the peer, and its SendingTime: when the gateway
  // wrote it.
  std::vector<Time> arrived, sent;
  std::set<std::string> ids;
  int heartbeats = 0;
  std::thread reader([&] {
    while (static_cast<int>(ids.size()) < kOrders) {
      auto batch = peer.readAvailable(3s);
      if (batch.empty()) return;  // the session stopped sending
      const auto now = std::chrono::system_clock::now();
      for (const std::string& m : batch) {
        const std::string_view type = extractTag(m, "35");
        if (type == "0") ++heartbeats;
        if (type != "D") continue;
        arrived.push_back(now);
        sent.push_back(parseUTCTimestamp(extractTag(m, "52")).value_or(Time{}));
        ids.insert(std::string(extractTag(m, "11")));
      }
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  const auto begin = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int n = t; n < kOrders; n += kThreads) {
        if (!gw->SendOrder("RUZU2", order(n))) ++failed;
      }
    });
  }
  for (auto& t : senders) t.join();
  const auto took = Clock::now() - begin;
  reader.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kOrders));
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kOrders));  // and none twice
  // What the bucket allows in any second: its burst and a second's tokens;
  // one more for SendingTime's whole milliseconds. On arrival, orders a
  // late read brought together count as they came: the allowance is what
  // the rate sends in the longest delay from SendingTime to the read.
  Duration lag{};
  for (size_t i = 0; i < sent.size(); ++i) lag = std::max(lag, Duration(arrived[i] - sent[i]));
  const size_t lagAllowance =
      static_cast<size_t>(std::ceil(std::chrono::duration<double>(lag).count() * kPerSecond));
  const size_t mostSent = mostInAnyWindow(sent, 1s);
  const size_t mostArrived = mostInAnyWindow(arrived, 1s);
  RecordProperty("most_sent_in_a_second", static_cast<int>(mostSent));
  RecordProperty("most_arrived_in_a_second", static_cast<int>(mostArrived));
  RecordProperty(
      "longest_delay_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(lag).count()));
  RecordProperty("heartbeats", heartbeats);
  EXPECT_LE(mostSent, static_cast<size_t>(kPerSecond + kBurst + 1));
  EXPECT_LE(mostArrived, static_cast<size_t>(kPerSecond + kBurst + 1) + lagAllowance);
  // The burst went at once, then one order per token.
  EXPECT_GE(took, std::chrono::milliseconds((kOrders - kBurst) * 1000 / kPerSecond - 50));
  // Heartbeats (every 300 ms here) were never held behind the orders.
  EXPECT_GE(heartbeats, 10);
  const SessionMetrics m = gw->MetricsSnapshot().at("RUZU2");
  EXPECT_GE(m.ThrottleDelayed, static_cast<uint64_t>(kOrders - kBurst - kPerSecond / 10));
  EXPECT_EQ(m.ThrottleRefused, 0u);
}

TEST_F(ThrottledSessionTest, TheRefusingSettingRefusesPastTheBurstAndSendsNothingForIt) {
  start(1, 5, 0ms);
  std::vector<std::string> errors;
  for (int n = 0; n < 20; ++n) {
    auto id = gw->SendOrder("RUZU2", order(n));
    if (!id) errors.push_back(id.error().message());
  }
  ASSERT_EQ(errors.size(), 15u);
  for (const std::string& e : errors) {
    EXPECT_EQ(e, "throttled: session RUZU Market Data Feed is at its limit (1 a second, burst 5)");
  }
  // A refused order leaves nothing behind: its ClOrdID is free again.
  EXPECT_FALSE(gw->OrderState("T-19").has_value());
  // Every request passes the same throttle.
  auto status = gw->RequestSecurityList("RUZU2");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), errors.front());
  int orders = 0;
  for (auto m = peer.read(300ms); m; m = peer.read(300ms)) orders += extractTag(*m, "35") == "D";
  EXPECT_EQ(orders, 5);
  EXPECT_EQ(gw->MetricsSnapshot().at("RUZU2").ThrottleRefused, 16u);
}

// An order, replace, cancel or position request that waited for room is
// stamped when it goes, not when it was asked for.
TEST_F(ThrottledSessionTest, ARequestThatWaitedCarriesTheTimeItWasSent) {
  start(4, 1, 1000ms);  // a token every 250 ms
  ASSERT_TRUE(gw->SendOrder("RUZU2", order(0)).has_value());
  const std::vector<std::function<bool()>> waiting = {
      [&] { return gw->SendOrder("RUZU2", order(1)).has_value(); },
      [&] { return gw->ReplaceOrder("RUZU2", "T-1", OrderChange{.Quantity = 2000}).has_value(); },
      [&] { return gw->CancelOrder("RUZU2", "T-1").has_value(); },
      [&] { return gw->RequestPositions("RUZU2").has_value(); },
  };
  for (const auto& send : waiting) ASSERT_TRUE(send());
  int checked = 0;
  for (auto m = peer.read(300ms); m; m = peer.read(300ms)) {
    const std::string_view type = extractTag(*m, "35");
    if (type == "0") continue;
    SCOPED_TRACE(std::string(type));
    const auto sentAt = parseUTCTimestamp(extractTag(*m, "52"));
    const auto stamped = parseUTCTimestamp(extractTag(*m, "60"));
    ASSERT_TRUE(sentAt && stamped);
    EXPECT_LT(*sentAt - *stamped, 50ms);
    ++checked;
  }
  EXPECT_EQ(checked, 5);
  EXPECT_EQ(gw->MetricsSnapshot().at("RUZU2").ThrottleDelayed, 4u);
}

// Under a refusing throttle, a subscription it refused is not noted (a
// reconnect does not send it), while a reconnect's own requests wait for
// room instead of being refused: none of the subscriptions is lost.
TEST_F(ThrottledSessionTest, AReconnectResubscribesEverySymbolUnderARefusingThrottle) {
  makeGateway([&](GatewayConfig& c) {
    c.Sessions[0].ThrottlePerSecond = 5;  // a token every 200 ms
    c.Sessions[0].ReconnectInterval = std::chrono::seconds(1);
  });
  logIn();
  ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", "EURUSD").has_value());
  auto refused = gw->SubscribeMarketData("RUZU2", "AUDNZD");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "throttled: session RUZU Market Data Feed is at its limit (5 a second, burst 1)");
  for (const char* symbol : {"GBPUSD", "USDJPY"}) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(gw->SubscribeMarketData("RUZU2", symbol).has_value()) << symbol;
  }
  const std::set<std::string> subscribed{"EURUSD", "GBPUSD", "USDJPY"};
  while (peer.read(200ms)) {
  }
  peer.close();
  ASSERT_TRUE(peer.acceptLogon().has_value());
  std::set<std::string> again;
  for (size_t i = 0; i < subscribed.size(); ++i) {
    auto request = peer.readType("V", 3s);
    ASSERT_TRUE(request.has_value());
    again.insert(std::string(extractTag(*request, "55")));
  }
  EXPECT_EQ(again, subscribed);  // AUDNZD, refused, is not among them
  EXPECT_TRUE(log.waitFor("[FIX] Resubscribed 3 symbol(s) on RUZU Market Data Feed"));
  EXPECT_FALSE(log.contains("Resubscribing"));
}

}  // namespace
}  // namespace fix::testing
