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
  std::string
      op;  // order, cancel, replace, status, positions, trades, seclist, subscribe, unsubscribe
  NewOrder order;           // order
  OrderChange change;       // replace
  std::string origClOrdID;  // cancel, replace
  std::string clOrdID;      // cancel, status (order and replace: in order / change)
  std::string symbol;       // subscribe, unsubscribe
  std::string account;      // positions
};

// Reads a request's body for `op`. An empty body stands for {}.
Result<Request> parseRequest(std::string_view op, std::string_view body);

// The terms of an order as the fields of an order request (no clordid):
// what the bridge keeps of an order it sent, read back by parseRequest.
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

// The replies: {"ok":true,"id":...} and {"ok":false,"error":...}.
std::string okReply(const std::string& id);
std::string errorReply(const std::string& error);

}  // namespace fix::bridge
