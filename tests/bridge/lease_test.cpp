// The lease of a session against a real nats-server: one holder at a time,
// renewals conditioned on the revision, a hand-over taken at once, a lease
// nobody renews taken after its TTL, and a key deleted by hand.
#include "cmd/fix_bridge/lease.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <thread>

#include "bridge/nats_support.h"

namespace fix::bridge {
namespace {

using namespace std::chrono_literals;

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, server.url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    auto kv = openLeaseBucket(js_, 1, kMinLeaseTTL);
    ASSERT_TRUE(kv.has_value()) << kv.error().message();
    kv_ = *kv;
  }
  void TearDown() override {
    if (kv_ != nullptr) kvStore_Destroy(kv_);
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  testing::NatsServer server;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
};

TEST_F(LeaseTest, OneHolderAtATimeAndAHandOverIsTakenAtOnce) {
  Lease a(kv_, "RUZU1", "a"), b(kv_, "RUZU1", "b");
  ASSERT_EQ(a.tryAcquire(), true);
  EXPECT_EQ(b.tryAcquire(), false);
  EXPECT_EQ(b.holder(), "a");
  const uint64_t first = a.revision();
  ASSERT_TRUE(a.renew().has_value());
  EXPECT_GT(a.revision(), first);
  EXPECT_EQ(b.tryAcquire(), false);

  ASSERT_TRUE(a.release().has_value());
  EXPECT_EQ(b.tryAcquire(), true);
  EXPECT_TRUE(b.held());
  // The one that handed over is refused from now on.
  EXPECT_FALSE(a.renew().has_value());
  EXPECT_EQ(a.tryAcquire(), false);
  EXPECT_EQ(a.holder(), "b");
  // Another session's lease is its own.
  Lease other(kv_, "RUZU2", "a");
  EXPECT_EQ(other.tryAcquire(), true);
}

// Two standbys trying at the same instant, on a key that is not there yet
// (a create each): exactly one takes it.
TEST_F(LeaseTest, RacingStandbysGetOneLease) {
  for (int round = 0; round < 3; ++round) {
    const std::string session = "S" + std::to_string(round);
    Lease a(kv_, session, "a"), b(kv_, session, "b");
    std::atomic<bool> go{false};
    Result<bool> ra = false, rb = false;
    std::thread ta([&] {
      while (!go.load()) std::this_thread::yield();
      ra = a.tryAcquire();
    });
    std::thread tb([&] {
      while (!go.load()) std::this_thread::yield();
      rb = b.tryAcquire();
    });
    go.store(true);
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    EXPECT_NE(*ra, *rb);
  }
}

TEST_F(LeaseTest, ALeaseNobodyRenewsIsTakenAfterItsTTL) {
  Lease a(kv_, "RUZU1", "a"), b(kv_, "RUZU1", "b");
  ASSERT_EQ(a.tryAcquire(), true);
  const auto start = std::chrono::steady_clock::now();
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() - start < kMinLeaseTTL + 5s) {
    auto r = b.tryAcquire();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    taken = *r;
    if (!taken) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(taken);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kMinLeaseTTL - 1s);
  EXPECT_FALSE(a.renew().has_value());
}

TEST_F(LeaseTest, AKeyDeletedByHandIsTakenByAnUpdate) {
  Lease a(kv_, "RUZU1", "a"), b(kv_, "RUZU1", "b");
  ASSERT_EQ(a.tryAcquire(), true);
  ASSERT_EQ(kvStore_Delete(kv_, "RUZU1"), NATS_OK);
  EXPECT_EQ(b.tryAcquire(), true);
  EXPECT_FALSE(a.renew().has_value());
}

TEST_F(LeaseTest, ATTLBelowFiveSecondsIsRefused) {
  auto kv = openLeaseBucket(js_, 1, 4s);
  ASSERT_FALSE(kv.has_value());
  EXPECT_EQ(kv.error().message(), "the lease TTL must be at least 5s");
}

}  // namespace
}  // namespace fix::bridge
