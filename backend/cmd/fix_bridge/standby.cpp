#include "cmd/fix_bridge/standby.h"

#include "cmd/fix_bridge/lease.h"
#include "fix/base/fail.h"
#include "fix/base/log.h"

namespace fix::bridge {

Result<std::unique_ptr<SessionRoles>> SessionRoles::open(std::shared_ptr<FIXGateway> gateway,
                                                         std::shared_ptr<SessionStores> stores,
                                                         const Settings& settings,
                                                         RoleChange onRole) {
  std::unique_ptr<SessionRoles> r(new SessionRoles());
  auto kv = openLeaseBucket(stores->jetStream(), settings.replicas, settings.leaseTTL);
  if (!kv) return fail(kv.error());
  r->kv_ = *kv;
  r->gateway_ = std::move(gateway);
  r->stores_ = std::move(stores);
  r->sessions_ = settings.sessions;
  r->ttl_ = settings.leaseTTL;
  r->onRole_ = std::move(onRole);
  // No session writes before its lease is held.
  for (const std::string& id : r->sessions_) r->stores_->setHeld(id, false);
  return r;
}

SessionRoles::~SessionRoles() {
  stop();
  if (kv_ != nullptr) kvStore_Destroy(kv_);
}

void SessionRoles::start() {
  for (const std::string& id : sessions_) tasks_.emplace_back([this, id] { run(id); });
}

void SessionRoles::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : tasks_) t.join();
  tasks_.clear();
}

void SessionRoles::run(const std::string& id) {
  Lease lease(kv_, id, stores_->instance());
  std::string standbyFor = "-";  // the holder last logged
  // Renewed three times per TTL; a standby tries four times per TTL.
  const auto renewEvery = std::chrono::milliseconds(ttl_) / 3;
  const auto tryEvery = std::chrono::milliseconds(ttl_) / 4;
  // A renewal sent at t keeps the lease until t + TTL at the earliest: the
  // instance counts itself active until two thirds of that, which the next
  // renewal (a third of the TTL later) extends well before it passes.
  const auto leads = std::chrono::milliseconds(ttl_) * 2 / 3;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const auto sent = std::chrono::steady_clock::now();
    if (!lease.held()) {
      auto got = lease.tryAcquire();
      // Active only once a renewal of the lease taken succeeded.
      if (got && *got && lease.renew()) {
        stores_->setHeld(id, true, lease.revision());
        logf("[BRIDGE] {} active (lease revision {})", id, lease.revision());
        standbyFor = "-";
        onRole_(id, true, sent + leads);
        if (auto ok = gateway_->Connect(id); !ok) logf("[BRIDGE] Connect {}: {}", id, ok.error());
      } else if (!got) {
        logf("[BRIDGE] Lease of {}: {}", id, got.error());
      } else if (lease.holder() != standbyFor) {
        standbyFor = lease.holder();
        logf("[BRIDGE] {} standby: {} holds the lease", id,
             standbyFor.empty() ? "nobody" : standbyFor);
      }
    } else if (auto renewed = lease.renew(); renewed) {
      onRole_(id, true, sent + leads);
    } else {
      // Lost: no write of this session is taken any more, and the
      // Disconnect's Logout is the first to be refused, which closes the
      // connection without it.
      stores_->setHeld(id, false);
      onRole_(id, false, {});
      logf("[BRIDGE] {} fenced: {}; standby", id, renewed.error());
      (void)gateway_->Disconnect(id);
    }
    lock.lock();
    cv_.wait_for(lock, lease.held() ? renewEvery : tryEvery, [&] { return stopping_; });
  }
  lock.unlock();
  if (lease.held()) {
    onRole_(id, false, {});
    if (auto given = lease.release(); !given) {
      logf("[BRIDGE] {}", given.error());
    } else {
      logf("[BRIDGE] {} lease handed over", id);
    }
  }
}

}  // namespace fix::bridge
