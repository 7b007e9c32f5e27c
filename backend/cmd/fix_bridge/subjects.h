// What fix_bridge puts on NATS: subject tokens made safe, the JSON form of
// each record, and the names of the subjects and message IDs. Pure
// functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fix/hand_over.h"

namespace fix::bridge {

// One text as one subject token (and as one part of a key-value key).
// Bytes A-Z a-z 0-9 '_' '-' stay as they are; every other byte becomes '='
// and its two upper-case hex digits ("EUR/USD" -> "EUR=2FUSD", "BRK.B" ->
// "BRK=2EB", " " -> "=20"). The empty text becomes "=". The result never
// holds '.', '*', '>' or a blank, and the rule is reversible.
std::string escapeToken(std::string_view text);

// The record under the field names of records.h in camelCase (a leading
// acronym in lower case: "orderID", "mdReqID", "lpOrderID"), times in RFC
// 3339, plus "msgSeqNum" of the message it came from.
nlohmann::json recordJSON(const HandedRecord& record);
// The same as JSON text, written directly (what is published): invalid
// UTF-8 in a text is replaced by U+FFFD.
std::string recordText(const HandedRecord& record);

// Where the record goes: fix.md.<session>.<symbol> for a quote,
// fix.evt.<session>.<kind> for the rest (exec, order, position, trade,
// mdreject, seclist).
std::string recordSubject(const std::string& sessionID, const Record& record);

// True for a quote: the next one replaces it, so it is not waited for.
bool isQuote(const Record& record);

// Which records of a read are quotes that a later record of the same
// message (same MsgSeqNum and SendingTime) completes for the same symbol:
// an incremental refresh that moves the bid and the offer brings a record
// per entry, and only the last holds the whole quote. True at those
// places; the bus gets one quote per symbol and message.
std::vector<bool> supersededQuotes(const std::vector<HandedRecord>& records);

// The Nats-Msg-Id of a business record: the same on every copy of one
// message, resent or not, and different across resets of the numbers:
// <session>:<SendingTime>:<MsgSeqNum>:<Place>.
std::string messageID(const std::string& sessionID, const HandedRecord& record);

// The JSON text, with any invalid UTF-8 (a counterparty's Latin-1 Text)
// replaced rather than refused.
std::string dumpJSON(const nlohmann::json& j);

std::string statusSubject(const std::string& sessionID);

}  // namespace fix::bridge
