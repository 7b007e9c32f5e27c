// Which instance is active for a session, under high availability: a key
// per session in the key-value bucket FIX_LEASES, whose TTL
// (FIX_BRIDGE_LEASE_TTL, at least 5 s) ends a lease nobody renews. The
// active instance holds the key (its value is the instance's name) and
// renews it with an update conditioned on the revision it last saw; a
// renewal refused means another instance holds it now. A standby takes the
// key when there is none (a create) or when it was handed over (an empty
// value, or a delete marker left by hand: an update on that revision, since
// on nats-server 2.9 a create over a delete marker is not atomic). An
// orderly stop hands the lease over by writing the empty value, never by
// deleting the key.
//
// On a clustered bucket of nats-server 2.9 these conditions share the
// weakness of the subject's expected sequence (jetstream_store.h): the
// lease chooses who runs, and the session stream's fence is what keeps a
// second writer from sending.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "fix/base/error.h"

namespace fix::bridge {

inline constexpr const char* kLeaseBucket = "FIX_LEASES";
inline constexpr std::chrono::seconds kMinLeaseTTL{5};

// Makes the bucket (or binds to it); the caller destroys it.
Result<kvStore*> openLeaseBucket(jsCtx* js, int replicas, std::chrono::seconds ttl);

class Lease {
 public:
  // `kv` outlives the lease. Not thread-safe: one renewal task uses it.
  Lease(kvStore* kv, const std::string& sessionID, std::string instance);

  // Takes the lease when nobody holds it; false (and no error) while
  // another instance does.
  Result<bool> tryAcquire();
  // Renews the lease held; an error says it is lost (refused, or not
  // answered: this instance can no longer count itself active).
  Result<void> renew();
  // Hands the lease over at once: the empty value, on the revision held.
  Result<void> release();

  bool held() const { return held_; }
  // The revision of the key as this instance last wrote it.
  uint64_t revision() const { return revision_; }
  // The instance holding the key as last read; empty when none.
  const std::string& holder() const { return holder_; }

 private:
  kvStore* kv_;
  const std::string key_;
  const std::string instance_;
  bool held_ = false;
  uint64_t revision_ = 0;
  std::string holder_;
};

}  // namespace fix::bridge
