// The requests fix_bridge serves on fix.req.<session>.<op>: their JSON
// bodies read strictly (an unknown op or field, a wrong type, a missing
// field or malformed JSON is an error, and nothing is sent), and the call
// each maps onto. Pure functions.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/error.h"
#include "fix/orders.h"

namespace fix::bridge {

// One request, read. Which fields count depends on op.
struct Request {
  std::string op;      // order, cancel, replace, status, positions, trades, seclist, subscribe,
                       // unsubscribe, send
  NewOrder order;      // order
  OrderChange change;  // replace
  std::string origClOrdID;  // cancel, replace
  std::string clOrdID;      // cancel, status (order and replace: in order / change)
  std::string symbol;       // subscribe, unsubscribe
  std::string account;      // positions
  std::string msgType;      // send
  // "fields": added after the gateway's and the session's, in the order
  // given (order and replace: in order / change as well).
  std::vector<Field> fields;
};

// The most bytes a text field of a request may hold. A ClOrdID becomes part
// of a key-value subject, escaped up to three times its length, and that
// subject must stay well below the server's 4,096-byte control line.
inline constexpr size_t kMaxTextField = 256;
// The largest quantity or price a request may give: beyond 2^53 a double
// no longer holds every whole number, and the text on the wire would claim
// digits that are not there.
inline constexpr double kMaxAmount = 1e15;
// The most extra fields one request may carry.
inline constexpr size_t kMaxFields = 64;

// Reads a request's body for `op`. An empty body stands for {}. A key given
// twice is refused rather than letting one of them win unseen. "fields" is
// an array of {"tag": N, "value": "..."} objects, the form the raw records
// on fix.evt.<session>.msg carry.
Result<Request> parseRequest(std::string_view op, std::string_view body);

// The terms of an order as the fields of an order request (no clordid),
// its extra fields included: what the bridge keeps of an order it sent,
// read back by parseRequest, and what tells a repeat from another order.
nlohmann::json orderFields(const NewOrder& order);

// What the execution report that answers an OrderStatusRequest says of an
// order left pending by a crash: none when the counterparty knows the order
// (it was sent, whatever became of it since), else why it counts as not
// sent: no report (null) within `waited`, or OrdStatus REJECTED without an
// OrderID ("NONE"), the counterparty's "unknown order".
std::optional<std::string> whyNotSent(const nlohmann::json* report, std::chrono::seconds waited);

// The ops, in a fixed order (for counting requests by op).
const std::vector<std::string_view>& requestOps();

// The subject of requests: fix.req.<escaped session>.<op>; the session's
// subscription is fix.req.<escaped session>.*.
std::string requestSubject(const std::string& sessionID, std::string_view op);

// The replies: {"ok":true,"id":...} and {"ok":false,"error":...,"retry":...}.
// `retry` says whether the same request may be sent again as it is: true
// while what it needs is out of reach for now (the ClOrdID store, the
// session's logon), false for a request that is malformed or refused.
std::string okReply(const std::string& id);
// The answer to a send: its MsgSeqNum, as the id and as a number.
std::string sentReply(int64_t msgSeqNum);
std::string errorReply(const std::string& error, bool retry = false);

// What an error says when the key-value bucket of ClOrdIDs cannot be read
// or written now (its stream has no leader, NATS is out of reach).
inline constexpr std::string_view kStoreUnavailable = "the ClOrdID store is unavailable";

// Whether a gateway's refusal of a request is one of the moment, the
// request not sent: the session is not logged in or has no connection, its
// throttle has no room now, or the ClOrdID store is unavailable.
bool retryable(const Error& error);

}  // namespace fix::bridge
