// What a session counts for monitoring. The session's own tasks bump these
// where things happen; a scrape (GatewayImpl::MetricsSnapshot) reads them.
// Every counter is a relaxed atomic: the reader pays no lock, no lookup in
// a map and no allocation for them, and a scrape never waits for it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fix/base/timings.h"

namespace fix {

// The MsgTypes counted one by one; any other type counts under "other",
// the slot after them. The types the gateway handles or sends, and the
// session's own.
inline constexpr std::string_view kCountedMsgTypes[] = {
    "0", "1", "2", "3", "4", "5", "A",  "8",  "9",  "D",  "F",  "G",  "H",  "V",
    "W", "X", "Y", "j", "x", "y", "AD", "AE", "AN", "AO", "AP", "AQ", "BE", "BF"};
inline constexpr size_t kMsgTypeSlots = std::size(kCountedMsgTypes) + 1;
inline constexpr size_t kOtherMsgTypeSlot = kMsgTypeSlots - 1;

namespace detail {
// The slot of every one-byte MsgType, by its byte.
inline constexpr auto kOneByteSlots = [] {
  std::array<uint8_t, 128> slots{};
  slots.fill(static_cast<uint8_t>(kOtherMsgTypeSlot));
  for (size_t i = 0; i < std::size(kCountedMsgTypes); ++i) {
    if (kCountedMsgTypes[i].size() == 1) {
      slots[static_cast<unsigned char>(kCountedMsgTypes[i][0])] = static_cast<uint8_t>(i);
    }
  }
  return slots;
}();
}  // namespace detail

// The counter slot of a MsgType: one table look-up for the one-byte types
// that make up the traffic, a short scan for the two-byte ones.
constexpr size_t msgTypeSlot(std::string_view msgType) {
  if (msgType.size() == 1) {
    const auto c = static_cast<unsigned char>(msgType[0]);
    return c < detail::kOneByteSlots.size() ? detail::kOneByteSlots[c] : kOtherMsgTypeSlot;
  }
  if (msgType.size() == 2) {
    for (size_t i = 0; i < std::size(kCountedMsgTypes); ++i) {
      if (kCountedMsgTypes[i] == msgType) return i;
    }
  }
  return kOtherMsgTypeSlot;
}

using Counter = std::atomic<uint64_t>;

// The kinds of ExecType (150) counted one by one, "other" last: what a
// dashboard shows of the orders' fate. A trade (F) and the older partial
// fill and fill codes (1, 2) are all fills.
inline constexpr std::string_view kExecutionKinds[] = {
    "new", "fill", "canceled", "replaced", "rejected", "expired", "other"};
constexpr size_t executionKindSlot(std::string_view execType) {
  if (execType.size() != 1) return std::size(kExecutionKinds) - 1;
  switch (execType[0]) {
    case '0':
      return 0;
    case 'F':
    case '1':
    case '2':
      return 1;
    case '4':
      return 2;
    case '5':
      return 3;
    case '8':
      return 4;
    case 'C':
      return 5;
    default:
      return std::size(kExecutionKinds) - 1;
  }
}

// Counts from any thread. An uncontended add on a line the reader owns:
// a few nanoseconds, no fence.
inline void bump(Counter& c, uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }

// A histogram of durations with fixed buckets.
class LatencyHistogram {
 public:
  // The buckets' upper bounds in nanoseconds, from 1 µs to 1 s; a last
  // bucket holds what lies above.
  static constexpr std::array<int64_t, 16> kUpperBoundsNs = {
      1'000,   2'500,     5'000,     10'000,    25'000,     50'000,     100'000,     250'000,
      500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 25'000'000, 100'000'000, 1'000'000'000};

  void observe(Duration d) {
    const int64_t ns = d.count() < 0 ? 0 : d.count();
    size_t i = 0;
    while (i < kUpperBoundsNs.size() && ns > kUpperBoundsNs[i]) ++i;
    bump(buckets_[i]);
    bump(sumNs_, static_cast<uint64_t>(ns));
  }

  // Per bucket, not cumulative; the last is above every bound.
  std::array<uint64_t, kUpperBoundsNs.size() + 1> counts() const {
    std::array<uint64_t, kUpperBoundsNs.size() + 1> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
    return out;
  }
  uint64_t sumNs() const { return sumNs_.load(std::memory_order_relaxed); }

 private:
  std::array<Counter, kUpperBoundsNs.size() + 1> buckets_{};
  Counter sumNs_{0};
};

// One session's counters since the gateway was built.
struct SessionCounters {
  Counter logons{0};       // LOGGED_IN reached
  Counter disconnects{0};  // a logged-in connection ended
  Counter reconnectAttempts{0};
  Counter gaps{0};                  // inbound gaps found
  Counter resendRequestsServed{0};  // the counterparty's, answered
  Counter resendRequestsSent{0};    // ours, written
  // Application messages the throttle made wait for room, and those it
  // refused (throttle.h).
  Counter throttleDelayed{0};
  Counter throttleRefused{0};
  // Messages by MsgType slot (msgTypeSlot): received ones are counted by
  // the session's reader (and the logon before it), sent ones by whoever
  // sends.
  std::array<Counter, kMsgTypeSlots> received{};
  std::array<Counter, kMsgTypeSlots> sent{};
  // From the read that brought a message off the wire to the hand-over of
  // its records to the queues.
  LatencyHistogram wireToQueue;
  // Execution reports by executionKindSlot of their ExecType.
  std::array<Counter, std::size(kExecutionKinds)> executions{};

  void countExecution(std::string_view execType) { bump(executions[executionKindSlot(execType)]); }
  void countReceived(std::string_view msgType) { bump(received[msgTypeSlot(msgType)]); }
  void countSent(std::string_view msgType) { bump(sent[msgTypeSlot(msgType)]); }
};

}  // namespace fix
