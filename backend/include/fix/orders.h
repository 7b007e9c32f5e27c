// What a program asks of a trading session: a new order and the change of a
// resting one. Plain values; FIXGateway::SendOrder and ReplaceOrder check
// them before anything is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fix/base/error.h"
#include "fix/fields.h"

namespace fix {

enum class Side { kBuy, kSell };

enum class TimeInForce {
  kDay,
  kGoodTillCancel,
  kImmediateOrCancel,
  kFillOrKill,
  kGoodTillDate,  // until ExpireTime or ExpireDate
};

// OrdType (40): market, limit (Price), stop (StopPx) and stop-limit (both).
enum class OrdType { kMarket, kLimit, kStop, kStopLimit };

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

  // None: the type the prices make (a limit order with a Price, a stop
  // with a StopPx, a stop-limit with both, else a market order). Given, it
  // must match them: a limit order without a Price is refused.
  std::optional<OrdType> Type;
  std::optional<double> StopPx;  // StopPx (99): the trigger of a stop
  // A good-till-date order's expiry, one of the two: ExpireTime (126) or
  // ExpireDate (432, "YYYYMMDD").
  std::optional<std::chrono::system_clock::time_point> ExpireTime;
  std::string ExpireDate;
  std::optional<double> MinQty;    // MinQty (110), at most Quantity
  std::optional<double> MaxFloor;  // MaxFloor (111): the quantity shown, at most Quantity
  std::string ExecInst;            // ExecInst (18): codes separated by blanks ("6 M")
  std::string ExDestination;       // ExDestination (100)
  std::string Currency;            // Currency (15): three letters (ISO 4217)
  // SecurityID (48) and SecurityIDSource (22, "4" ISIN, "8" exchange
  // symbol, ...): both or neither.
  std::string SecurityID;
  std::string SecurityIDSource;
  // How long the call may wait for the session's throttle (none: the
  // session's throttle_wait_ms).
  std::optional<std::chrono::milliseconds> ThrottleWait;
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

  // The new stop price; on a market order it makes a stop, on a limit
  // order a stop-limit. None keeps the order's. A Price on a stop makes it
  // a stop-limit.
  std::optional<double> StopPx;
  // The new expiry of a good-till-date order (one of the two); none keeps
  // the order's, which a TIF other than good-till-date drops.
  std::optional<std::chrono::system_clock::time_point> ExpireTime;
  std::string ExpireDate;
  // None keeps the order's MinQty, MaxFloor and ExecInst. The instrument,
  // ExDestination and Currency stay the order's.
  std::optional<double> MinQty;
  std::optional<double> MaxFloor;
  std::optional<std::string> ExecInst;
  // As NewOrder's.
  std::optional<std::chrono::milliseconds> ThrottleWait;
};

// The checks SendOrder makes of an order's own terms, for a program that
// checks what it is given before it connects: the same errors, in the same
// words ("a stop order needs a StopPx", "MaxFloor 5 is above the order
// quantity 3", ...).
Result<void> checkOrder(const NewOrder& order);

}  // namespace fix
