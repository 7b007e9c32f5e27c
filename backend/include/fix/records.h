// The records the gateway hands to its consumers: the event records carried
// by the bounded queues (copies; the taker owns what it takes), each with
// the MsgSeqNum and receive time of the message it came from, and the
// SessionInfo snapshot returned by GetDetailedStatus. Plain values; the
// JSON form of SessionInfo is in records_json.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fix/base/clock.h"
#include "fix/fields.h"

namespace fix {

// Session status values.
inline constexpr const char* kDisconnected = "DISCONNECTED";
inline constexpr const char* kConnecting = "CONNECTING";
inline constexpr const char* kConnected = "CONNECTED";
inline constexpr const char* kLoggedIn = "LOGGED_IN";

// What an order carries beyond its side, quantity, type and price, as the
// counterparty's latest execution report gave it (an order's state keeps
// what it was sent with until a report says otherwise). Texts as received;
// an empty text or a 0 is a field not given.
struct OrderInstructions {
  std::string TimeInForce;       // 59 ("0" day, "1" GTC, "3" IOC, "4" FOK, "6" GTD)
  double StopPx = 0;             // 99
  std::string ExpireTime;        // 126, a UTC timestamp
  std::string ExpireDate;        // 432, YYYYMMDD
  double MinQty = 0;             // 110
  double MaxFloor = 0;           // 111, the quantity shown
  std::string ExecInst;          // 18, codes separated by blanks
  std::string ExDestination;     // 100
  std::string Currency;          // 15
  std::string SecurityID;        // 48
  std::string SecurityIDSource;  // 22
  std::string HandlInst;         // 21

  bool operator==(const OrderInstructions&) const = default;
};

// Calls f(name, value) for each instruction given, under its FIX name
// ("TimeInForce", "StopPx", ...): the texts as std::string, then the
// numbers as double.
template <typename F>
void forEachInstruction(const OrderInstructions& in, F&& f) {
  for (const auto& [name, text] :
       {std::pair<const char*, const std::string*>{"TimeInForce", &in.TimeInForce},
        {"ExpireTime", &in.ExpireTime},
        {"ExpireDate", &in.ExpireDate},
        {"ExecInst", &in.ExecInst},
        {"ExDestination", &in.ExDestination},
        {"Currency", &in.Currency},
        {"SecurityID", &in.SecurityID},
        {"SecurityIDSource", &in.SecurityIDSource},
        {"HandlInst", &in.HandlInst}}) {
    if (!text->empty()) f(name, *text);
  }
  for (const auto& [name, v] : {std::pair<const char*, double>{"StopPx", in.StopPx},
                                {"MinQty", in.MinQty},
                                {"MaxFloor", in.MaxFloor}}) {
    if (v != 0) f(name, v);
  }
}

struct ExecutionReport {
  std::string OrderID;    // 37
  std::string ExecType;   // 150 in words ("NEW", "FILLED", ...) or as received
  std::string Symbol;     // 55
  std::string Side;       // 54 as received
  double Volume = 0;      // 32
  double Price = 0;       // 31
  std::string LPOrderID;  // 17
  std::string Text;       // 58
  Time Timestamp = kZeroTime;
  std::string ClOrdID;      // 11
  std::string OrigClOrdID;  // 41
  std::string OrdStatus;    // 39 in words ("NEW", "FILLED", ...) or as received
  double OrderQty = 0;      // 38
  double CumQty = 0;        // 14
  double LeavesQty = 0;     // 151
  double AvgPx = 0;         // 6
  std::string Account;      // 1
  std::string SessionID;
  // Of the message it came from: its MsgSeqNum (34), and when the read that
  // brought it returned (monotonic; 0 for a record no message made).
  int64_t MsgSeqNum = 0;
  std::chrono::steady_clock::time_point ReceivedAt{};
  // With SessionSettings::UnreadFields: the message's fields its decoder
  // did not read, in wire order (header and trailer left out).
  std::vector<Field> Unread;
  std::string OrdType;             // 40 as received
  OrderInstructions Instructions;  // those of the fields the report carries
};

// One instrument of a SecurityList (35=y).
struct Security {
  std::string Symbol;        // 55
  std::string SecurityType;  // 167
  std::string Currency;      // 15
};

// The answer to RequestSecurityList.
struct SecurityList {
  std::string SecurityReqID;       // 320
  std::string SecurityResponseID;  // 322
  std::string Result;              // 560 as received ("0": valid request)
  std::vector<Security> Securities;
  std::string Text;  // 58
  std::string SessionID;
  Time Timestamp = kZeroTime;
  // Of the message it came from: its MsgSeqNum (34), and when the read that
  // brought it returned (monotonic; 0 for a record no message made).
  int64_t MsgSeqNum = 0;
  std::chrono::steady_clock::time_point ReceivedAt{};
  // With SessionSettings::UnreadFields: the message's fields its decoder
  // did not read, in wire order (header and trailer left out).
  std::vector<Field> Unread;
};

struct MarketData {
  std::string Symbol;
  double Bid = 0;
  double Ask = 0;
  double BidSize = 0;
  double AskSize = 0;
  std::string MDReqID;  // empty for incremental refreshes and cache records
  std::string SessionID;
  Time Timestamp = kZeroTime;
  // Of the message it came from: its MsgSeqNum (34), and when the read that
  // brought it returned (monotonic; 0 for a record no message made).
  int64_t MsgSeqNum = 0;
  std::chrono::steady_clock::time_point ReceivedAt{};
  // With SessionSettings::UnreadFields: the message's fields its decoder
  // did not read, in wire order (header and trailer left out).
  std::vector<Field> Unread;
};

struct MarketDataReject {
  std::string MDReqID;
  std::string Reason;
  std::string Text;
  std::string SessionID;
  // Of the message it came from: its MsgSeqNum (34), and when the read that
  // brought it returned (monotonic; 0 for a record no message made).
  int64_t MsgSeqNum = 0;
  std::chrono::steady_clock::time_point ReceivedAt{};
  // With SessionSettings::UnreadFields: the message's fields its decoder
  // did not read, in wire order (header and trailer left out).
  std::vector<Field> Unread;
};

struct Position {
  std::string Symbol;
  std::string Side;  // "BUY", "SELL" or empty
  double Volume = 0;
  double EntryPrice = 0;
  double CurrentPnL = 0;
  std::string PosReqID;
  std::string SessionID;
  std::string Account;
  std::string PositionID;
  Time Timestamp = kZeroTime;
  int64_t TimestampMs = 0;
  // Of the message it came from: its MsgSeqNum (34), and when the read that
  // brought it returned (monotonic; 0 for a record no message made).
  int64_t MsgSeqNum = 0;
  std::chrono::steady_clock::time_point ReceivedAt{};
  // With SessionSettings::UnreadFields: the message's fields its decoder
  // did not read, in wire order (header and trailer left out).
  std::vector<Field> Unread;
};

struct TradeCapture {
  std::string TradeID;
  std::string OrderID;
  std::string ClOrdID;
  std::string Symbol;
  std::string Side;  // "BUY", "SELL" or empty
  double Volume = 0;
  double Price = 0;
  std::string Account;
  std::string TradeDate;
  Time TransactTime = kZeroTime;
  std::string SessionID;
  int64_t TimestampMs = 0;
  // Of the message it came from: its MsgSeqNum (34), and when the read that
  // brought it returned (monotonic; 0 for a record no message made).
  int64_t MsgSeqNum = 0;
  std::chrono::steady_clock::time_point ReceivedAt{};
  // With SessionSettings::UnreadFields: the message's fields its decoder
  // did not read, in wire order (header and trailer left out).
  std::vector<Field> Unread;
};

// The latest state of one order, as the gateway knows it from what it sent
// and from the execution reports and cancel rejects received: the record of
// orderStatuses and of FIXGateway::OrderState. Each field keeps its last
// value received; fields a message lacks keep theirs.
struct OrderStatus {
  std::string OrderID;    // 37
  std::string ClOrdID;    // 11: the order's current ClOrdID (a replace's new one)
  std::string Symbol;     // 55
  std::string Side;       // 54 as received ("1" buy, "2" sell)
  std::string OrdStatus;  // 39 in words ("NEW", "FILLED", ...); "PENDING_NEW" until acknowledged
  std::string OrdType;    // 40 as received ("1" market, "2" limit, "3" stop, "4" stop-limit)
  double Price = 0;       // 44; 0 for a market order
  double OrderQty = 0;    // 38
  double CumQty = 0;      // 14
  double LeavesQty = 0;   // 151
  double AvgPx = 0;       // 6
  std::string Account;    // 1
  std::string Text;       // 58 of the latest message
  OrderInstructions Instructions;
  std::string SessionID;
  Time Timestamp = kZeroTime;  // when the state last changed
  int64_t TimestampMs = 0;     // the same instant in milliseconds since the Unix epoch
  // Of the message it came from: its MsgSeqNum (34), and when the read that
  // brought it returned (monotonic; 0 for a record no message made).
  int64_t MsgSeqNum = 0;
  std::chrono::steady_clock::time_point ReceivedAt{};
};

// A received application message as it came, for the types the session
// names in SessionSettings::RawMessageTypes: every field but BeginString
// (8), BodyLength (9) and CheckSum (10), in wire order, so the standard
// header's fields come first and a repeating group stays flat, its count
// field followed by its entries' fields. A field whose tag is not a number
// keeps Tag 0 and its whole text ("tag=value") as Value.
struct RawMessage {
  std::string MsgType;  // 35
  std::vector<Field> Fields;
  std::string SessionID;
  Time Timestamp = kZeroTime;
  // Of the message it came from: its MsgSeqNum (34), and when the read that
  // brought it returned (monotonic).
  int64_t MsgSeqNum = 0;
  std::chrono::steady_clock::time_point ReceivedAt{};
};

// Records dropped because their queue was full, per queue. The queue of
// execution reports waits for room instead.
struct DroppedRecords {
  int64_t MarketData = 0;
  int64_t MDRejects = 0;
  int64_t Positions = 0;
  int64_t Trades = 0;
  int64_t OrderStatuses = 0;
  int64_t SecurityLists = 0;
  int64_t RawMessages = 0;

  bool operator==(const DroppedRecords&) const = default;
};

// A snapshot of one session. Credentials, proxy settings and the stream
// never appear here.
struct SessionInfo {
  std::string ID;
  std::string Name;
  std::string Status;
  int64_t OutSeqNum = 0;
  int64_t InSeqNum = 0;
  Time LastHeartbeat = kZeroTime;
  // When the last complete message was read from the counterparty (its
  // Logon answer counts); kZeroTime before the first.
  Time LastReceived = kZeroTime;
  std::string Host;
  int64_t Port = 0;
  std::string SenderCompID;
  std::string TargetCompID;
  std::string TradingAccount;
  // The host connected to or being tried (the primary or a backup); empty
  // and 0 while DISCONNECTED.
  std::string HostInUse;
  int64_t PortInUse = 0;
  // Records of this session dropped since the gateway was built.
  DroppedRecords Dropped;
  // Failed saves of the sequence-number file and failed appends to the
  // message history (`.msgs`) since the gateway was built. The numbers and
  // messages in memory go on; the files fall behind them.
  int64_t SeqFileSaveFailures = 0;
  int64_t MessageStoreWriteFailures = 0;
  // Messages whose append failed that memory no longer keeps (past
  // GatewayConfig::MaxUnsavedMessages): a resend gap-fills them.
  int64_t UnsavedMessagesDropped = 0;
  // For a session with a schedule: when its current window opened and
  // closes, or when the next one opens and closes while it is between
  // windows; kZeroTime both otherwise (in JSON, the keys are left out).
  Time WindowOpen = kZeroTime;
  Time WindowClose = kZeroTime;
};

}  // namespace fix
