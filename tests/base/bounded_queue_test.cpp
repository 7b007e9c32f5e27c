#include "fix/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace fix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a blocked call is watched to show that it stays blocked, and the
// bound on waiting for one that should complete.
constexpr auto kStaysBlocked = 50ms;
constexpr auto kCompletes = 5s;

// ---- What a consumer's view offers ----

template <typename Q>
concept Puts = requires(Q& q) {
  q.put(1);
};
template <typename Q>
concept TryPuts = requires(Q& q) {
  q.tryPut(1);
};
template <typename Q>
concept Reserves = requires(Q& q) {
  q.reserve();
};
template <typename Q>
concept Publishes = requires(Q& q, std::vector<int>& held) {
  q.publishReserved(held);
};
template <typename Q>
concept Closes = requires(Q& q) {
  q.close();
  q.wakePutters();
};
template <typename Q>
concept SetsWaitStrategy = requires(Q& q) {
  q.setWaitStrategy(WaitStrategy::kBusySpin);
};
template <typename Q>
concept TakesAndWaits = requires(Q& q, const Q& c, std::vector<int>& out) {
  { q.take() } -> std::same_as<std::optional<int>>;
  { q.takeBatch(out, 2) } -> std::same_as<size_t>;
  { q.tryTakeBatch(out) } -> std::same_as<size_t>;
  { q.takeBatchUntil(out, Clock::now(), 2) } -> std::same_as<size_t>;
  { q.tryTake() } -> std::same_as<std::optional<int>>;
  { q.takeUntil(Clock::now()) } -> std::same_as<std::optional<int>>;
  { c.size() } -> std::same_as<size_t>;
  { c.capacity() } -> std::same_as<size_t>;
  { c.waitStrategy() } -> std::same_as<WaitStrategy>;
  { &q } -> std::convertible_to<WatchableQueue*>;  // a Waiter watches it
};

template <typename R>
concept CastsToTheProducer = requires(R& r) {
  static_cast<BoundedQueue<int>&>(r);
};

// The producer's queue has each putting operation, and its reader each
// taking one, so none of the checks below can pass through a misspelling.
static_assert(Puts<BoundedQueue<int>> && TryPuts<BoundedQueue<int>> &&
              Reserves<BoundedQueue<int>> && Publishes<BoundedQueue<int>> &&
              SetsWaitStrategy<BoundedQueue<int>> && Closes<BoundedQueue<int>>);
static_assert(
    std::is_same_v<decltype(std::declval<BoundedQueue<int>&>().reader()), QueueReader<int>&>);
// The consumer's view takes, waits and can be watched; it cannot put,
// reserve, publish, or change how other takers wait.
static_assert(TakesAndWaits<QueueReader<int>>);
static_assert(!Puts<QueueReader<int>>);
static_assert(!TryPuts<QueueReader<int>>);
static_assert(!Reserves<QueueReader<int>>);
static_assert(!Publishes<QueueReader<int>>);
static_assert(!SetsWaitStrategy<QueueReader<int>>);
static_assert(!Closes<QueueReader<int>>);
// Nor can it be cast back to the queue that owns it, or be made or copied
// by a consumer.
static_assert(!CastsToTheProducer<QueueReader<int>>);
static_assert(!std::is_constructible_v<QueueReader<int>, size_t>);
static_assert(!std::is_copy_constructible_v<QueueReader<int>>);

TEST(BoundedQueue, TryPutDropsWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_TRUE(q.tryPut(2));
  EXPECT_FALSE(q.tryPut(3));
  EXPECT_EQ(q.reader().size(), 2u);
  EXPECT_EQ(q.reader().tryTake(), 1);
  EXPECT_TRUE(q.tryPut(4));  // room again after a take
  EXPECT_EQ(q.reader().tryTake(), 2);
  EXPECT_EQ(q.reader().tryTake(), 4);
  EXPECT_EQ(q.reader().tryTake(), std::nullopt);
}

// Records stay in order and whole while the queue's places wrap around and
// grow with records on both sides of the wrap; a record's resources leave
// with it (a moved-from place holds nothing a later record sees).
TEST(BoundedQueue, OrderAndRecordsKeptAsItsPlacesWrapAndGrow) {
  BoundedQueue<std::string> q(1000);
  const auto text = [](int i) { return std::string(20 + i % 7, static_cast<char>('a' + i % 26)); };
  int put = 0, taken = 0;
  // Each round puts more than it takes: the fill grows through several
  // sizes of the places, each time with its oldest records past the wrap.
  for (int round = 1; round <= 40; ++round) {
    for (int k = 0; k < round + 3; ++k) ASSERT_TRUE(q.tryPut(text(put++)));
    for (int k = 0; k < round; ++k) ASSERT_EQ(q.reader().tryTake(), text(taken++));
  }
  std::vector<std::string> rest;
  q.reader().tryTakeBatch(rest);
  ASSERT_EQ(rest.size(), static_cast<size_t>(put - taken));
  for (const std::string& r : rest) EXPECT_EQ(r, text(taken++));
  EXPECT_EQ(q.reader().tryTake(), std::nullopt);
  // Emptied, then used again from wherever its places stand.
  for (int k = 0; k < 300; ++k) ASSERT_TRUE(q.tryPut(text(put++)));
  for (int k = 0; k < 300; ++k) ASSERT_EQ(q.reader().tryTake(), text(taken++));
}

TEST(BoundedQueue, PutWaitsForRoomAndResumesAfterATake) {
  BoundedQueue<int> q(1);
  q.put(1);
  auto blocked = std::async(std::launch::async, [&] { q.put(2); });
  EXPECT_EQ(blocked.wait_for(kStaysBlocked), std::future_status::timeout);
  EXPECT_EQ(q.reader().take(), 1);
  ASSERT_EQ(blocked.wait_for(kCompletes), std::future_status::ready);
  EXPECT_EQ(q.reader().tryTake(), 2);
}

// A batch take: up to `max` of what is there, oldest first, appended to
// what the caller's vector holds; each way of taking a batch alike once
// records are there.
TEST(BoundedQueue, BatchTakeTakesUpToMaxOldestFirst) {
  enum Way { kTry, kWait, kUntil };
  const struct {
    const char* name;
    int queued;
    size_t max;
    std::vector<int> taken;
  } cases[] = {
      {"all there", 5, QueueReader<int>::kAll, {0, 1, 2, 3, 4}},
      {"fewer than there", 5, 2, {0, 1}},
      {"more than there", 1, 3, {0}},
      {"exactly there", 3, 3, {0, 1, 2}},
      {"none wanted", 2, 0, {}},
  };
  for (const auto& c : cases) {
    for (Way way : {kTry, kWait, kUntil}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", way " << way);
      BoundedQueue<int> q(8);
      for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(q.tryPut(i));
      std::vector<int> out{-1};  // kept: the batch is appended
      size_t n = 0;
      switch (way) {
        case kTry:
          n = q.reader().tryTakeBatch(out, c.max);
          break;
        case kWait:
          n = q.reader().takeBatch(out, c.max);
          break;
        case kUntil:
          n = q.reader().takeBatchUntil(out, Clock::now() + kCompletes, c.max);
          break;
      }
      EXPECT_EQ(n, c.taken.size());
      std::vector<int> want{-1};
      want.insert(want.end(), c.taken.begin(), c.taken.end());
      EXPECT_EQ(out, want);
      EXPECT_EQ(q.reader().size(), c.queued - c.taken.size());
      EXPECT_EQ(q.reader().hasRecord(), q.reader().size() > 0);
    }
  }
  BoundedQueue<int> empty(1);
  std::vector<int> out;
  EXPECT_EQ(empty.reader().tryTakeBatch(out), 0u);
  EXPECT_EQ(empty.reader().takeBatch(out, 0), 0u);  // nothing wanted: no wait
  EXPECT_TRUE(out.empty());
}

// One batch take frees several places: every putter waiting for one gets
// in.
TEST(BoundedQueue, BatchTakeLetsEveryWaitingPutterIn) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.put(1));
  ASSERT_TRUE(q.put(2));
  auto first = std::async(std::launch::async, [&] { return q.put(3); });
  auto second = std::async(std::launch::async, [&] { return q.put(4); });
  EXPECT_EQ(first.wait_for(kStaysBlocked), std::future_status::timeout);
  std::vector<int> out;
  EXPECT_EQ(q.reader().takeBatch(out), 2u);
  ASSERT_EQ(first.wait_for(kCompletes), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kCompletes), std::future_status::ready);
  EXPECT_TRUE(first.get() && second.get());
  EXPECT_EQ(q.reader().tryTakeBatch(out), 2u);
  EXPECT_EQ(out.size(), 4u);
}

// Several producers with blocking puts through a tiny queue: every record
// arrives once, and each producer's records keep their order.
TEST(BoundedQueue, BlockingPutsLoseNothingAndKeepOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  BoundedQueue<std::pair<int, int>> q(3);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.put({p, i});
    });
  }
  std::vector<int> next(kProducers, 0);
  const auto deadline = Clock::now() + 30s;
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto item = q.reader().takeUntil(deadline);
    ASSERT_TRUE(item.has_value()) << "stalled after " << n << " records";
    auto [p, i] = *item;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
  EXPECT_EQ(q.reader().tryTake(), std::nullopt);
}

// A queue that counts how often the Waiter looks at it, to show that the
// Waiter sleeps instead of polling.
class CountingQueue final : public WatchableQueue {
 public:
  bool hasRecord() const override {
    ++looks;
    return false;
  }
  void addWatcher(std::shared_ptr<Signal>) override {}
  void removeWatcher(const std::shared_ptr<Signal>&) override {}
  mutable std::atomic<int> looks{0};
};

TEST(Waiter, ReturnsTheFirstReadyQueueAndLeavesTheOthersReady) {
  BoundedQueue<int> numbers(10);
  BoundedQueue<std::string> texts(10);
  Waiter waiter({&numbers.reader(), &texts.reader()});
  ASSERT_TRUE(texts.tryPut("reject"));
  EXPECT_EQ(waiter.waitUntil(Clock::now() + kCompletes), 1u);
  ASSERT_TRUE(numbers.tryPut(7));
  // Both ready: the lowest index wins, and the other keeps its record.
  EXPECT_EQ(waiter.waitUntil(Clock::now() + kCompletes), 0u);
  EXPECT_TRUE(texts.reader().hasRecord());
  EXPECT_EQ(numbers.reader().tryTake(), 7);
  EXPECT_EQ(waiter.waitUntil(Clock::now() + kCompletes), 1u);
  EXPECT_EQ(texts.reader().tryTake(), "reject");
}

TEST(Waiter, ReturnsNothingAtTheDeadlineWithoutPolling) {
  BoundedQueue<int> q(1);
  CountingQueue counting;
  Waiter waiter({&q.reader(), &counting});
  const auto start = Clock::now();
  EXPECT_EQ(waiter.waitUntil(start + 200ms), std::nullopt);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  // One look before sleeping; a spurious wake-up may add one more.
  EXPECT_LE(counting.looks.load(), 2);
}

TEST(Waiter, WakesOnAPutFromAnotherThread) {
  BoundedQueue<int> quiet(1);
  BoundedQueue<int> busy(1);
  Waiter waiter({&quiet.reader(), &busy.reader()});
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);  // let the waiter go to sleep first
    busy.put(42);                       // the waiting put notifies as well
  });
  const auto start = Clock::now();
  EXPECT_EQ(waiter.waitUntil(start + kCompletes), 1u);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(busy.reader().tryTake(), 42);
}

// A put that finds the Waiter awake skips its wake-up: a put landing just
// as the Waiter goes to sleep must still wake it. Each of the puts, by each
// way of putting, comes while the Waiter is between its looks and its
// sleep at some point; a lost one leaves it asleep until the deadline.
TEST(Waiter, NoPutIsMissedAsTheWaiterFallsAsleep) {
  constexpr int kRounds = 3000;
  BoundedQueue<int> pings(1);
  BoundedQueue<int> pongs(1);
  std::atomic<bool> lost{false};
  std::jthread consumer([&] {
    Waiter waiter({&pings.reader()});
    for (int i = 0; i < kRounds && !lost; ++i) {
      if (waiter.waitUntil(Clock::now() + kCompletes) != 0u) {
        lost = true;
        break;
      }
      (void)pings.reader().tryTake();
      pongs.put(i);
    }
  });
  std::vector<int> held;
  for (int i = 0; i < kRounds && !lost; ++i) {
    switch (i % 3) {
      case 0:
        ASSERT_TRUE(pings.tryPut(i));
        break;
      case 1:
        pings.put(i);
        break;
      default:
        ASSERT_TRUE(pings.reserve());
        held.assign(1, i);
        pings.publishReserved(held);
        break;
    }
    if (!pongs.reader().takeUntil(Clock::now() + kCompletes)) lost = true;
  }
  consumer.join();
  EXPECT_FALSE(lost) << "a put did not wake the Waiter";
}

TEST(Waiter, QueuesStayUsableAfterTheWaiterIsGone) {
  BoundedQueue<int> q(2);
  {
    Waiter waiter({&q.reader()});
    EXPECT_EQ(waiter.waitUntil(Clock::now() + 1ms), std::nullopt);
  }
  EXPECT_TRUE(q.tryPut(1));  // no signal of the destroyed waiter is touched
  EXPECT_EQ(q.reader().take(), 1);
}

// ---- How takers wait ----

// Each strategy only changes how a taker waits: what it takes, and when it
// gives up, stay the same (kBlocking is the default).
class TakerWaits : public ::testing::TestWithParam<WaitStrategy> {};

TEST_P(TakerWaits, TakeGetsARecordPutLater) {
  BoundedQueue<std::string> q(4);
  q.setWaitStrategy(GetParam());
  auto taker = std::async(std::launch::async, [&] { return q.reader().take(); });
  EXPECT_EQ(taker.wait_for(kStaysBlocked), std::future_status::timeout);
  ASSERT_TRUE(q.tryPut("quote"));
  ASSERT_EQ(taker.wait_for(kCompletes), std::future_status::ready);
  EXPECT_EQ(taker.get(), "quote");
}

TEST_P(TakerWaits, TakeUntilGivesUpAtItsDeadline) {
  BoundedQueue<int> q(1);
  q.setWaitStrategy(GetParam());
  auto start = Clock::now();
  EXPECT_EQ(q.reader().takeUntil(start + 30ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_LT(Clock::now() - start, 2s);
  std::vector<int> out;
  start = Clock::now();
  EXPECT_EQ(q.reader().takeBatchUntil(out, start + 30ms), 0u);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(out.empty());
}

// A batch take waits for the first record, then takes what is there: a
// burst published together comes out whole.
TEST_P(TakerWaits, BatchTakeWaitsForTheFirstRecordThenTakesTheBurst) {
  BoundedQueue<int> q(8);
  q.setWaitStrategy(GetParam());
  std::vector<int> out;
  auto taker = std::async(std::launch::async, [&] { return q.reader().takeBatch(out); });
  EXPECT_EQ(taker.wait_for(kStaysBlocked), std::future_status::timeout);
  std::vector<int> burst{1, 2, 3};
  for (size_t i = 0; i < burst.size(); ++i) ASSERT_TRUE(q.reserve());
  q.publishReserved(burst);
  ASSERT_EQ(taker.wait_for(kCompletes), std::future_status::ready);
  EXPECT_EQ(taker.get(), 3u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
}

// Batched and single puts against a spinning taker: every record once, in
// order, including records published together by a batch.
TEST_P(TakerWaits, EveryRecordIsTakenOnceInOrder) {
  constexpr int kRecords = 20000;
  BoundedQueue<int> q(64);
  q.setWaitStrategy(GetParam());
  std::jthread producer([&] {
    std::vector<int> held;
    for (int i = 0; i < kRecords;) {
      if (i % 3 == 0) {
        q.put(i++);
        continue;
      }
      // A burst of up to four, as the reader hands over a read's records.
      while (held.size() < 4 && i < kRecords && q.reserve()) held.push_back(i++);
      if (held.empty()) {
        q.put(i++);
      } else {
        q.publishReserved(held);
      }
    }
  });
  for (int want = 0; want < kRecords; ++want) {
    auto got = q.reader().takeUntil(Clock::now() + kCompletes);
    ASSERT_TRUE(got.has_value()) << "record " << want;
    ASSERT_EQ(*got, want);
  }
  EXPECT_EQ(q.reader().tryTake(), std::nullopt);
}

TEST_P(TakerWaits, WaiterFindsTheReadyQueueAndGivesUpAtItsDeadline) {
  BoundedQueue<int> quiet(1);
  BoundedQueue<int> busy(1);
  Waiter waiter({&quiet.reader(), &busy.reader()}, GetParam());
  auto start = Clock::now();
  EXPECT_EQ(waiter.waitUntil(start + 30ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 30ms);
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    busy.put(42);
  });
  start = Clock::now();
  EXPECT_EQ(waiter.waitUntil(start + kCompletes), 1u);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(busy.reader().tryTake(), 42);
}

INSTANTIATE_TEST_SUITE_P(Strategies, TakerWaits,
                         ::testing::Values(WaitStrategy::kBlocking, WaitStrategy::kSpinYield,
                                           WaitStrategy::kBusySpin),
                         [](const auto& info) {
                           std::string name(waitStrategyName(info.param));
                           std::erase(name, '-');
                           return name;
                         });

TEST(WaitStrategy, NamesReadBack) {
  for (auto w : {WaitStrategy::kBlocking, WaitStrategy::kSpinYield, WaitStrategy::kBusySpin}) {
    EXPECT_EQ(parseWaitStrategy(waitStrategyName(w)), w);
  }
  EXPECT_EQ(parseWaitStrategy("spin"), std::nullopt);
  EXPECT_EQ(parseWaitStrategy(""), std::nullopt);
}

// ---- DropCounter ----

TEST(DropCounter, ReportsTheFirstDropThenAtMostOncePerInterval) {
  DropCounter c;
  const auto t0 = Clock::now();
  struct Step {
    std::chrono::milliseconds at;  // after t0
    int64_t report;                // what drop() returns: the count, or 0
  };
  const Step steps[] = {
      {0ms, 1},     // the first drop, at once
      {1ms, 0},     // a burst stays quiet
      {999ms, 0},   // up to the end of the interval
      {1000ms, 4},  // then the count so far
      {1500ms, 0}, {1999ms, 0},
      {2000ms, 7}, {9000ms, 8},  // drops that start again after a pause: at once
      {9000ms, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(c.drop(t0 + step.at, 1s), step.report);
  }
  EXPECT_EQ(c.count(), 9);
}

TEST(DropCounter, CountsEveryDropOfConcurrentProducersAndReportsOncePerInterval) {
  DropCounter c;
  std::atomic<int64_t> reports{0};
  const auto now = Clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) reports += c.drop(now, 1h) != 0;
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(c.count(), 40000);
  EXPECT_EQ(reports.load(), 1);
}

}  // namespace
}  // namespace fix

namespace fix {
namespace {

// The gateway's end: whoever waits on a closed queue wakes with nothing,
// and a put that waits for room gives up when its producer asks it to.
TEST(BoundedQueueEnd, ClosingWakesTakersWithNothing) {
  BoundedQueue<int> q(1);
  auto taker = std::async(std::launch::async, [&] { return q.reader().take(); });
  auto waiter = std::async(std::launch::async, [&] {
    return q.reader().takeUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
  });
  std::vector<int> out;
  auto batchTaker = std::async(std::launch::async, [&] { return q.reader().takeBatch(out); });
  q.close();
  ASSERT_EQ(taker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(batchTaker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(taker.get().has_value());
  EXPECT_FALSE(waiter.get().has_value());
  EXPECT_EQ(batchTaker.get(), 0u);
  EXPECT_FALSE(q.put(1));
  EXPECT_TRUE(q.reader().closed());
}

TEST(BoundedQueueEnd, AWaitingPutGivesUpWhenAsked) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.put(1));
  std::atomic<bool> givenUp{false};
  auto putter =
      std::async(std::launch::async, [&] { return q.put(2, [&] { return givenUp.load(); }); });
  EXPECT_EQ(putter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  givenUp = true;
  q.wakePutters();
  ASSERT_EQ(putter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(putter.get());
  EXPECT_EQ(q.reader().size(), 1u);
}

}  // namespace
}  // namespace fix
