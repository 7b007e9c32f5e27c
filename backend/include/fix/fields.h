// Fields a program adds to what the gateway sends, and the fields of a
// received message handed over as they came. Plain values.
#pragma once

#include <string>
#include <vector>

namespace fix {

// One tag=value field.
struct Field {
  int Tag = 0;
  std::string Value;
  // A secret (a second password, a token): its value never appears in a
  // log line and is masked in the message history, as the Logon's
  // Password is. Set for every value a sessions file takes from the
  // environment.
  bool Secret = false;

  bool operator==(const Field&) const = default;
};

// What the requests other than orders take beside their own arguments:
// fields added after the ones the gateway writes and after the session's
// own (SessionSettings::Fields), in the order given.
struct RequestOptions {
  std::vector<Field> Fields;
};

// A session's extra fields per message it sends, each list in the order
// given, after the fields the gateway writes. The call's own fields come
// after these. Refused when the gateway is built: a tag that is not a
// positive number, an empty value or one holding SOH (or another control
// byte), and the tags the session owns (8, 9, 10, 34, 35, 43, 49, 52, 56,
// 97, 122; on the Logon also 98, 108, 141).
//
// MarketData may also change the request's venue fields, SecurityType
// (167), SecurityExchange (207) and Currency (15), which are then written
// in their place with the value given, or left out with an empty value
// ("15="); the other lists take no empty value.
struct SessionFields {
  std::vector<Field> Logon;
  std::vector<Field> Order;         // NewOrderSingle (D)
  std::vector<Field> Cancel;        // OrderCancelRequest (F)
  std::vector<Field> Replace;       // OrderCancelReplaceRequest (G)
  std::vector<Field> OrderStatus;   // OrderStatusRequest (H)
  std::vector<Field> MarketData;    // MarketDataRequest (V), both ways
  std::vector<Field> Positions;     // RequestForPositions (AN)
  std::vector<Field> TradeCapture;  // TradeCaptureReportRequest (AD)
  std::vector<Field> SecurityList;  // SecurityListRequest (x)
  std::vector<Field> Message;       // every message of FIXGateway::SendMessage

  bool operator==(const SessionFields&) const = default;
};

}  // namespace fix
