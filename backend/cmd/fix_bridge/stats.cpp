/*
 * Counts one session's requests by op and writes the counters of all sessions as Prometheus text.
 * The request path and the scrape meet only in the atomics of SessionStats: request() adds to a
 * slot, and renderStats() later loads each slot on its own, without a lock. Both find a slot by
 * its place in requestOps(), so that list must keep its order and length while the process runs.
 */
#include "cmd/fix_bridge/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "cmd/fix_bridge/requests.h"
#include "metrics/metrics_server.h"

namespace fix::bridge {
namespace {

// The label of the extra slot after the last known op.
constexpr std::string_view kOther = "other";

// Relaxed is enough because each number stands alone: one scrape may mix values from slightly
// different moments.
uint64_t load(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

// The slots start at zero. Atomics can be neither copied nor moved, so the vector cannot grow
// later and must get its full size here, with one slot more for ops not in the list.
SessionStats::SessionStats() : requests_(requestOps().size() + 1) {}

void SessionStats::request(std::string_view op, bool ok) {
  const auto& ops = requestOps();
  // An unknown op makes find() return end(), whose distance is ops.size(): with 5 known ops that
  // is index 5, the extra slot.
  const size_t at = static_cast<size_t>(std::find(ops.begin(), ops.end(), op) - ops.begin());
  add(requests_[at][ok ? 0 : 1]);
}

// No session label, since the connection belongs to the bridge as a whole. The text ends in a
// newline, so other families can follow it directly.
std::string renderConnected(bool connected) {
  return fmt::format(
      "# HELP fix_bridge_nats_connected 1 while the connection to NATS is up, 0 while it is "
      "lost (libnats reconnects).\n"
      "# TYPE fix_bridge_nats_connected gauge\n"
      "fix_bridge_nats_connected {}\n",
      connected ? 1 : 0);
}

std::string renderStats(const std::map<std::string, std::shared_ptr<SessionStats>>& sessions) {
  std::string out;
  // Prometheus wants the samples of a family together under one HELP and TYPE, so the loop over
  // the sessions runs inside each family and not around them.
  auto family = [&](std::string_view name, std::string_view type, std::string_view help,
                    auto&& samples) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    for (const auto& [id, stats] : sessions) {
      samples(fmt::format("session=\"{}\"", metricsLabelValue(id)), *stats);
    }
  };
  auto sample = [&](std::string_view name, const std::string& labels, auto value) {
    // Doubled braces print as single ones: fix_bridge_pending_records{session="A"} 3.
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  };
  family("fix_bridge_publishes_total", "counter",
         "Records and statuses published to JetStream, by stream (retries included).",
         [&](const std::string& session, const SessionStats& s) {
           // In the order of enum Stream, whose value published() uses as the index: kQuotes is 1,
           // so publishes_[1] is FIX_QUOTES. A new stream needs its place in both and in the
           // array's size.
           constexpr std::string_view streams[] = {"FIX_EVENTS", "FIX_QUOTES", "FIX_STATUS"};
           for (size_t i = 0; i < std::size(streams); ++i) {
             sample("fix_bridge_publishes_total",
                    fmt::format("{},stream=\"{}\"", session, streams[i]), load(s.publishes_[i]));
           }
         });
  family("fix_bridge_acks_total", "counter",
         "JetStream's answers to business records' publishes: ok, or error (published again).",
         [&](const std::string& session, const SessionStats& s) {
           sample("fix_bridge_acks_total", session + ",result=\"ok\"", load(s.acksOK_));
           sample("fix_bridge_acks_total", session + ",result=\"error\"", load(s.acksFailed_));
         });
  family("fix_bridge_publish_failures_total", "counter",
         "Publishes NATS refused at once (unreachable); the hand-over tries them again.",
         [&](const std::string& session, const SessionStats& s) {
           sample("fix_bridge_publish_failures_total", session, load(s.publishFailures_));
         });
  family("fix_bridge_pending_records", "gauge",
         "Business records published and awaiting JetStream's acknowledgement.",
         [&](const std::string& session, const SessionStats& s) {
           sample("fix_bridge_pending_records", session,
                  s.pending_.load(std::memory_order_relaxed));
         });
  family("fix_bridge_requests_total", "counter", "Requests served, by op and outcome.",
         [&](const std::string& session, const SessionStats& s) {
           const auto& ops = requestOps();
           for (size_t i = 0; i < s.requests_.size(); ++i) {
             const std::string_view op = i < ops.size() ? ops[i] : kOther;
             // Both outcomes are written even at 0, so each series exists from the first scrape.
             for (const bool ok : {true, false}) {
               sample("fix_bridge_requests_total",
                      fmt::format("{},op=\"{}\",result=\"{}\"", session, op, ok ? "ok" : "error"),
                      load(s.requests_[i][ok ? 0 : 1]));
             }
           }
         });
  // Under high availability only: each session's role here.
  if (std::any_of(sessions.begin(), sessions.end(),
                  [](const auto& s) { return s.second->role_.load() >= 0; })) {
    family("fix_bridge_session_active", "gauge",
           "Under high availability: 1 while this instance is the session's active (it holds "
           "the lease, connects the session and serves its requests), 0 while a standby.",
           [&](const std::string& session, const SessionStats& s) {
             // A role still at -1, beside a session that has one, is shown as 0.
             sample("fix_bridge_session_active", session,
                    std::max(0, s.role_.load(std::memory_order_relaxed)));
           });
  }
  return out;
}

}  // namespace fix::bridge
