// Decoders of inbound business messages: each reads a message (the view of
// one complete message, parsed once by the reader) into the record it
// describes, walking the view's fields or looking them up. Pure functions, safe
// from any thread; the gateway's handlers add the session, the times of
// receipt, the log line and the queue. Fields that are absent or unreadable
// leave the record's defaults (empty text, 0).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fix/app/fields.h"
#include "fix/codec/message_view.h"
#include "fix/codec/tags.h"
#include "fix/config.h"
#include "fix/records.h"

namespace fix {

// A full refresh (W): Symbol and MDReqID are their first occurrences; of
// the entries, the last of each side wins.
MarketData decodeMarketDataSnapshot(const MessageView& msg);

// One entry of an incremental refresh (X), with the symbol, action and
// prices carried over from earlier entries of the message as received.
struct IncrementalEntry {
  std::string_view symbol;
  std::string_view action;     // MDUpdateAction
  std::string_view entryType;  // MDEntryType
  double price = 0;
  double size = 0;
};

// Calls visit(const IncrementalEntry&) for every entry of an incremental
// refresh, in order: an entry is complete at its MDEntrySize. Nothing is
// reset between entries, so an entry may reuse an earlier one's symbol or
// price.
template <typename Visit>
void forEachIncrementalEntry(const MessageView& msg, Visit&& visit) {
  IncrementalEntry e;
  for (const MessageView::Field& f : msg.fields()) {
    switch (f.tag) {
      case tag::number(tag::Symbol):
        e.symbol = msg.value(f);
        break;
      case tag::number(tag::MDUpdateAction):
        e.action = msg.value(f);
        break;
      case tag::number(tag::MDEntryType):
        e.entryType = msg.value(f);
        break;
      case tag::number(tag::MDEntryPx):
        scanFloatInto(msg.value(f), e.price);
        break;
      case tag::number(tag::MDEntrySize):
        scanFloatInto(msg.value(f), e.size);
        visit(static_cast<const IncrementalEntry&>(e));
        break;
      default:
        break;
    }
  }
}

MarketDataReject decodeMarketDataReject(const MessageView& msg);

// ExecType in words ("NEW", "FILLED", "CANCELED", "REJECTED"; other codes
// as received), OrdStatus in words (ordStatusName); Timestamp and
// SessionID are left for the handler.
ExecutionReport decodeExecutionReport(const MessageView& msg);

// OrdStatus (39) in words: "NEW", "PARTIALLY_FILLED", "FILLED",
// "DONE_FOR_DAY", "CANCELED", "REPLACED", "PENDING_CANCEL", "STOPPED",
// "REJECTED", "SUSPENDED", "PENDING_NEW", "CALCULATED", "EXPIRED",
// "ACCEPTED_FOR_BIDDING", "PENDING_REPLACE"; any other code as received.
std::string ordStatusName(std::string_view code);

// Each of the order's instructions the message carries (59, 99, 126, 432,
// 110, 111, 18, 100, 15, 48, 22, 21) replaces the one in `in`; the others
// stay.
void takeInstructions(OrderInstructions& in, const MessageView& msg);

// An execution report applied to the state of its order: each field the
// report carries (11, 37, 55, 54, 40, 1, 39 in words, 44, 38, 14, 151, 6,
// and the instructions) replaces the state's; Text becomes the report's
// 58, empty when it has none.
void applyExecutionReport(OrderStatus& state, const MessageView& msg);

// An order cancel reject (9) applied to the state of its order: OrdStatus
// from 39 (in words) and Text from 58.
void applyCancelReject(OrderStatus& state, const MessageView& msg);

// A security list (y): 320, 322, 560 and 58, and one Security per Symbol
// (55) of its NoRelatedSym (146) group, with the SecurityType (167) and
// Currency (15) that follow it.
SecurityList decodeSecurityList(const MessageView& msg);

// A position report; nullopt when it reports that there are no positions
// (PosReqResult 2).
std::optional<Position> decodePositionReport(const MessageView& msg);

// A trade capture report. TransactTime keeps `received` when the message's
// is absent or unreadable.
TradeCapture decodeTradeCaptureReport(const MessageView& msg, Time received);

// The raw record of a message: its MsgType and every field but 8, 9 and 10
// in wire order, read off the view. MsgSeqNum, the session and the times
// are left for the handler.
RawMessage decodeRawMessage(const MessageView& msg);

// The message's fields whose tags are not in `read`, nor of the standard
// header or trailer, in wire order, into `out` (cleared first).
void unreadFields(const MessageView& msg, std::span<const int> read, std::vector<Field>& out);

// Whether the session takes messages of this type raw
// (SessionSettings::RawMessageTypes, "*" for every type that is not a
// session message).
bool takesRaw(const SessionSettings& settings, std::string_view msgType);

}  // namespace fix
