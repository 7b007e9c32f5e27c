#include "cmd/fix_bridge/standby.h"

#include <atomic>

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
  using Clock = std::chrono::steady_clock;
  Lease lease(kv_, id, stores_->instance());
  std::string standbyFor = "-";  // the holder last logged
  // Renewed three times per TTL; a standby tries four times per TTL. The
  // session's writes stop a tenth of the TTL before the lease, as last
  // renewed, may run out on the server.
  const auto ttl = std::chrono::milliseconds(ttl_);
  const auto renewEvery = ttl / 3;
  const auto tryEvery = ttl / 4;
  const auto writable = ttl * 9 / 10;
  // A renewal sent at t keeps the lease until t + TTL at the earliest: the
  // instance counts itself active until two thirds of that, which the next
  // renewal (a third of the TTL later) extends well before it passes.
  const auto leads = ttl * 2 / 3;
  uint64_t refusals = 0;
  // A Connect may read the whole stream, which can take longer than the
  // lease: it runs beside the renewals, one at a time.
  std::thread connecting;
  std::atomic<bool> connectBusy{false};
  // The last Connect said the session is armed or under way already: left
  // to the session (its schedule, its attempt).
  std::atomic<bool> connectOwned{false};
  std::atomic<bool> connectFailed{false};
  bool downBefore = false;  // down at the renewal before
  auto connect = [&] {
    if (connectBusy.load()) return;
    if (connecting.joinable()) connecting.join();
    connectBusy = true;
    connecting = std::thread([this, &id, &connectBusy, &connectOwned, &connectFailed] {
      auto ok = gateway_->Connect(id);
      if (!ok) logf("[BRIDGE] Connect {}: {}", id, ok.error());
      connectOwned = !ok && ok.error().message().starts_with("session already");
      connectFailed = !ok && !connectOwned;
      connectBusy = false;
    });
  };
  auto disconnected = [&] {
    const auto all = gateway_->GetDetailedStatus();
    const auto it = all.find(id);
    return it != all.end() && it->second.Status == kDisconnected;
  };
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const auto asked = Clock::now();
    if (!lease.held()) {
      auto got = lease.tryAcquire();
      // Active only once a renewal of the lease taken succeeded.
      if (got && *got && lease.renew()) {
        refusals = stores_->refusals(id);
        stores_->setHeld(id, true, lease.revision(), asked + writable);
        logf("[BRIDGE] {} active (lease revision {})", id, lease.revision());
        standbyFor = "-";
        onRole_(id, true, asked + leads);
        connect();
      } else if (!got) {
        logf("[BRIDGE] Lease of {}: {}", id, got.error());
      } else if (lease.holder() != standbyFor) {
        standbyFor = lease.holder();
        logf("[BRIDGE] {} standby: {} holds the lease", id,
             standbyFor.empty() ? "nobody" : standbyFor);
      }
    } else if (stores_->refusals(id) != refusals) {
      // A write refused or left unanswered: the session stopped with a
      // view that may be stale. It is given up, and whoever takes the
      // lease next reads the stream afresh.
      stores_->setHeld(id, false);
      onRole_(id, false, {});
      logf("[BRIDGE] {} fenced: its store refused a write; standby", id);
      (void)gateway_->Disconnect(id);
      if (auto given = lease.release(); !given) logf("[BRIDGE] {}", given.error());
    } else if (auto renewed = lease.renew(); !renewed) {
      // Lost: no write of this session is taken any more, and the
      // Disconnect's Logout is the first to be refused, which closes the
      // connection without it.
      stores_->setHeld(id, false);
      onRole_(id, false, {});
      logf("[BRIDGE] {} fenced: {}; standby", id, renewed.error());
      (void)gateway_->Disconnect(id);
    } else {
      stores_->heldUntil(id, asked + writable);
      onRole_(id, true, asked + leads);
      // Held, and down for a whole renewal period (a Connect that failed
      // on a stream still electing its leader, a Logon the counterparty
      // refused while the old connection was still open to it): tried
      // again, unless the session keeps its own schedule.
      const bool down = !connectBusy.load() && !connectOwned.load() && disconnected();
      if (down && (downBefore || connectFailed.load())) connect();
      downBefore = down;
    }
    lock.lock();
    cv_.wait_for(lock, lease.held() ? renewEvery : tryEvery, [&] { return stopping_; });
  }
  lock.unlock();
  if (connecting.joinable()) connecting.join();
  if (lease.held()) {
    stores_->setHeld(id, false);
    onRole_(id, false, {});
    if (auto given = lease.release(); !given) {
      logf("[BRIDGE] {}", given.error());
    } else {
      logf("[BRIDGE] {} lease handed over", id);
    }
  }
}

}  // namespace fix::bridge
