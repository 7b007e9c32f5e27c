/*
 * Keeps one key per session as the claim to run it, each update conditioned on a revision read or
 * written before. A Lease goes from tryAcquire through repeated renew to release: held_ gates the
 * steps, and revision_ carries one write's result into the next one's condition. A failed renewal
 * clears held_, so the way back is tryAcquire.
 */
#include "cmd/fix_bridge/lease.h"

#include "cmd/fix_bridge/jetstream_store.h"
#include "cmd/fix_bridge/subjects.h"
#include "fix/base/fail.h"

namespace fix::bridge {
namespace {

constexpr int64_t kNanos = 1'000'000'000;

}  // namespace

Result<kvStore*> openLeaseBucket(jsCtx* js, int replicas, std::chrono::seconds ttl) {
  if (ttl < kMinLeaseTTL) return fail("the lease TTL must be at least {}s", kMinLeaseTTL.count());
  kvConfig kc;
  kvConfig_Init(&kc);
  kc.Bucket = kLeaseBucket;
  // The client takes the TTL in nanoseconds: 5 s becomes 5,000,000,000.
  kc.TTL = ttl.count() * kNanos;
  kc.Replicas = replicas;
  kc.StorageType = js_FileStorage;
  kc.History = 1;
  kvStore* kv = nullptr;
  natsStatus s = js_CreateKeyValue(&kv, js, &kc);
  // When creation fails, an existing bucket is bound as it stands; the TTL and replicas given here
  // are not applied to it.
  if (s != NATS_OK) s = js_KeyValue(&kv, js, kLeaseBucket);
  if (s != NATS_OK) return fail("key-value bucket {}: {}", kLeaseBucket, natsStatusText(s));
  return kv;
}

Lease::Lease(kvStore* kv, const std::string& sessionID, std::string instance)
    : kv_(kv), key_(escapeToken(sessionID)), instance_(std::move(instance)) {}

Result<bool> Lease::tryAcquire() {
  if (held_) return true;
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, kv_, key_.c_str());
  if (s == NATS_NOT_FOUND) {
    holder_.clear();
    uint64_t rev = 0;
    s = kvStore_Create(&rev, kv_, key_.c_str(), instance_.data(),
                       static_cast<int>(instance_.size()));
    if (s != NATS_OK) return false;  // taken first by another instance, or not answered
    held_ = true;
    revision_ = rev;
    holder_ = instance_;
    return true;
  }
  if (s != NATS_OK) return fail("lease {}: {}", key_, natsStatusText(s));
  const uint64_t seen = kvEntry_Revision(e);
  // If two standbys both read revision 7 as free, the first update moves the key on and the
  // second, still expecting 7, is refused.
  const bool free = kvEntry_Operation(e) != kvOp_Put || kvEntry_ValueLen(e) == 0;
  holder_ = free ? std::string() : std::string(kvEntry_ValueString(e));
  kvEntry_Destroy(e);
  if (!free) return false;
  uint64_t rev = 0;
  s = kvStore_Update(&rev, kv_, key_.c_str(), instance_.data(), static_cast<int>(instance_.size()),
                     seen);
  if (s != NATS_OK) return false;
  held_ = true;
  revision_ = rev;
  holder_ = instance_;
  return true;
}

Result<void> Lease::renew() {
  if (!held_) return fail("lease {} is not held", key_);
  uint64_t rev = 0;
  const natsStatus s = kvStore_Update(&rev, kv_, key_.c_str(), instance_.data(),
                                      static_cast<int>(instance_.size()), revision_);
  if (s != NATS_OK) {
    // A timeout counts as a loss too: the update may have been applied, so revision_ can no longer
    // be relied on.
    held_ = false;
    return fail("lease {} lost: {}", key_, natsStatusText(s));
  }
  revision_ = rev;
  return {};
}

Result<void> Lease::release() {
  if (!held_) return {};
  // Cleared before the write, so a failed hand-over still leaves this instance without the lease.
  held_ = false;
  uint64_t rev = 0;
  const natsStatus s = kvStore_Update(&rev, kv_, key_.c_str(), "", 0, revision_);
  if (s != NATS_OK) return fail("lease {} not handed over: {}", key_, natsStatusText(s));
  revision_ = rev;
  holder_.clear();
  return {};
}

}  // namespace fix::bridge
