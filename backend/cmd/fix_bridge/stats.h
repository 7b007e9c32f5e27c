// What fix_bridge counts per session, for /metrics beside the gateway's
// own: publishes by stream, acknowledgements of business records, records
// awaiting theirs, and requests by op and outcome. The sessions are fixed
// when the counters are made, so counting is a relaxed atomic add on a
// counter found without a lock, and a scrape only loads them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fix::bridge {

enum class Stream { kEvents, kQuotes, kStatus };

class SessionStats {
 public:
  SessionStats();

  void published(Stream stream) { add(publishes_[static_cast<size_t>(stream)]); }
  // JetStream's answer to a business record's publish.
  void acked(bool ok) { add(ok ? acksOK_ : acksFailed_); }
  // A publish NATS refused at once (unreachable, its buffer full): it is
  // tried again.
  void publishFailed() { add(publishFailures_); }
  // Business records published and not yet acknowledged.
  void pending(int64_t delta) { pending_.fetch_add(delta, std::memory_order_relaxed); }
  // A request served, by its op (an unknown op counts as "other").
  void request(std::string_view op, bool ok);
  // Under high availability: whether this instance is the session's active.
  void setActive(bool active) { role_.store(active ? 1 : 0, std::memory_order_relaxed); }

 private:
  friend std::string renderStats(const std::map<std::string, std::shared_ptr<SessionStats>>&);
  using Counter = std::atomic<uint64_t>;
  static void add(Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }

  std::array<Counter, 3> publishes_{};
  Counter acksOK_{0};
  Counter acksFailed_{0};
  Counter publishFailures_{0};
  std::atomic<int64_t> pending_{0};
  // -1 without high availability, else 1 while active, 0 while standby.
  std::atomic<int> role_{-1};
  // Per op of requestOps() and then "other": ok, error.
  std::vector<std::array<Counter, 2>> requests_;
};

// fix_bridge_nats_connected: 1 while the bridge's connection to NATS is up.
std::string renderConnected(bool connected);

// The counters' families in Prometheus's text format, by session.
std::string renderStats(const std::map<std::string, std::shared_ptr<SessionStats>>& sessions);

}  // namespace fix::bridge
