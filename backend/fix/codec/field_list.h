// Extra fields on outgoing messages (fix/fields.h): the checks that keep a
// program's or a sessions file's fields from breaking the message or
// taking over what the session writes, and how they join the fields the
// gateway writes. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/error.h"
#include "fix/fields.h"

namespace fix {

// Which message a list of fields goes on: the Logon owns three tags more,
// and the MarketDataRequest's venue fields may be changed or left out.
enum class FieldsOn { kLogon, kMarketData, kOther };

// Whether the session writes the tag itself on every message (or on the
// Logon): 8, 9, 10, 34, 35, 43, 49, 52, 56, 97, 122; and 98, 108, 141.
bool sessionOwnedTag(int tag, FieldsOn on);

// The MarketDataRequest's venue fields: SecurityType (167),
// SecurityExchange (207) and Currency (15).
bool marketDataVenueTag(int tag);

// The lists of SessionFields, by the names a sessions file gives them
// under [session.fields].
struct SessionFieldList {
  std::string_view name;
  std::vector<Field> SessionFields::*list;
  FieldsOn on;
};
inline constexpr SessionFieldList kSessionFieldLists[] = {
    {"logon", &SessionFields::Logon, FieldsOn::kLogon},
    {"order", &SessionFields::Order, FieldsOn::kOther},
    {"cancel", &SessionFields::Cancel, FieldsOn::kOther},
    {"replace", &SessionFields::Replace, FieldsOn::kOther},
    {"order_status", &SessionFields::OrderStatus, FieldsOn::kOther},
    {"market_data", &SessionFields::MarketData, FieldsOn::kMarketData},
    {"positions", &SessionFields::Positions, FieldsOn::kOther},
    {"trade_capture", &SessionFields::TradeCapture, FieldsOn::kOther},
    {"security_list", &SessionFields::SecurityList, FieldsOn::kOther},
    {"message", &SessionFields::Message, FieldsOn::kOther},
};

// Whether text names a MsgType as the gateway sends and takes one: 1 to 16
// letters and digits.
bool isPlainMsgType(std::string_view text);

// One field checked for `on`. Fails, naming the tag, with "field tag %d
// is not a positive number", "field %d: empty value" (only a venue field
// of the MarketDataRequest may be empty, to leave it out), "field %d:
// value holds SOH" and "field %d is written by the session".
Result<void> checkField(const Field& field, FieldsOn on);
// Each field of the list, the first failure.
Result<void> checkFields(std::span<const Field> fields, FieldsOn on);

// Appends each field as "tag=value" and SOH, in order.
void appendFields(std::string& out, std::span<const Field> fields);

// The MarketDataRequest's venue fields as the session's and the call's
// lists leave them: 167=FXSPOT, 207=RUZU and 15=USD in that order unless a
// list gives the tag another value (the call's over the session's) or an
// empty one, which leaves it out. The other fields of both lists follow,
// the session's first.
std::string marketDataVenueFields(std::span<const Field> session, std::span<const Field> call);

// The tags of the secret fields of the lists, for the message history to
// mask.
std::vector<int> secretTags(std::span<const Field> session, std::span<const Field> call);

}  // namespace fix
