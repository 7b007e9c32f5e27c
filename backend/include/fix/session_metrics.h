// The counters of one session, as FIXGateway::MetricsSnapshot hands them to
// a monitoring exporter. Plain values. Each counter is read on its own, not
// all at one instant: a scrape never stops the session's reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fix/records.h"

namespace fix {

// Messages of one MsgType since the gateway was built. "other" counts
// every type without a line of its own.
struct MessageTypeCount {
  std::string MsgType;
  uint64_t Received = 0;
  uint64_t Sent = 0;
};

// A histogram of durations: per bucket (not cumulative) the count of those
// at most its upper bound and above the bound before; the last count is
// above every bound.
struct DurationHistogram {
  std::vector<double> UpperBoundsSeconds;
  std::vector<uint64_t> Counts;  // UpperBoundsSeconds.size() + 1 of them
  double SumSeconds = 0;
};

// Execution reports of one kind of ExecType: "new", "fill" (a trade, or
// the older partial fill and fill codes), "canceled", "replaced",
// "rejected", "expired", or "other".
struct ExecutionCount {
  std::string Kind;
  uint64_t Count = 0;
};

struct SessionMetrics {
  std::string ID;
  std::string Status;
  int64_t OutSeqNum = 0;
  int64_t InSeqNum = 0;
  uint64_t Logons = 0;       // LOGGED_IN reached
  uint64_t Disconnects = 0;  // logged-in connections that ended
  uint64_t ReconnectAttempts = 0;
  uint64_t Gaps = 0;                  // inbound sequence gaps found
  uint64_t ResendRequestsServed = 0;  // the counterparty's ResendRequests answered
  uint64_t ResendRequestsSent = 0;    // our ResendRequests written
  // Application messages the session's throttle made wait, and refused.
  uint64_t ThrottleDelayed = 0;
  uint64_t ThrottleRefused = 0;
  // Every counted MsgType, in a fixed order, "other" last. Rejects are the
  // lines of "3" (session) and "j" (business).
  std::vector<MessageTypeCount> Messages;
  DroppedRecords Dropped;
  // When the last complete message came in (the Logon answer counts), on
  // the wall clock; the zero time before the first logon.
  Time LastReceived = kZeroTime;
  // Every kind, in a fixed order, "other" last.
  std::vector<ExecutionCount> ExecutionReports;
  // From the read that took a message off the connection to the hand-over
  // of its records to the queues, once per read that brought messages.
  DurationHistogram WireToQueue;
};

}  // namespace fix
