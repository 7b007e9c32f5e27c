// What a program asks of a trading session: a new order and the change of a
// resting one. Plain values; FIXGateway::SendOrder and ReplaceOrder check
// them before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fix/fields.h"

namespace fix {

enum class Side { kBuy, kSell };

enum class TimeInForce { kDay, kGoodTillCancel, kImmediateOrCancel, kFillOrKill };

struct NewOrder {
  Side side = Side::kBuy;
  double Quantity = 0;  // positive
  std::string Symbol;
  // A limit order at this price; none makes a market order.
  std::optional<double> Price;
  TimeInForce TIF = TimeInForce::kDay;
  // Empty: the session's trading account.
  std::string Account;
  // Empty: one the gateway makes, unique across restarts.
  std::string ClOrdID;
  // Extra fields, after the gateway's and the session's (fields.h).
  std::vector<Field> Fields;
};

// The new terms of a resting order (OrderCancelReplaceRequest).
struct OrderChange {
  double Quantity = 0;  // the new total quantity, positive
  // The new limit price; none keeps the order's type and price.
  std::optional<double> Price;
  // None keeps the order's time in force.
  std::optional<TimeInForce> TIF;
  // Empty: one the gateway makes.
  std::string ClOrdID;
  // Extra fields, after the gateway's and the session's (fields.h).
  std::vector<Field> Fields;
};

}  // namespace fix
