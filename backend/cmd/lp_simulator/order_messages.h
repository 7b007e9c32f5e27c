// Trading messages between FIX 4.4 and the matching engine's records: the
// requests a client sends read into records, the engine's answers built into
// messages, and the text of each for the log. Plain functions without state.
#pragma once

#include <quickfix/FieldMap.h>
#include <quickfix/Message.h>

#include <string>

#include "matching_engine.h"

namespace lpsim {

// The field's text, or `fallback` when the map lacks it.
std::string fieldOr(const FIX::FieldMap& map, int tag, const std::string& fallback);

OrderRequest readNewOrder(const FIX::Message& m);            // D
OrderRequest readReplace(const FIX::Message& m);             // G
CancelRequest readCancel(const FIX::Message& m);             // F
StatusRequest readStatus(const FIX::Message& m);             // H
PositionRequest readPositionRequest(const FIX::Message& m);  // AN
TradeRequest readTradeRequest(const FIX::Message& m);        // AD
SecurityRequest readSecurityRequest(const FIX::Message& m);  // x

FIX::Message buildMessage(const ExecReport& r);      // 8
FIX::Message buildMessage(const CancelReject& r);    // 9
FIX::Message buildMessage(const PositionAck& r);     // AO
FIX::Message buildMessage(const PositionReport& r);  // AP
FIX::Message buildMessage(const TradeAck& r);        // AQ
FIX::Message buildMessage(const TradeReport& r);     // AE
FIX::Message buildMessage(const SecurityList& r);    // y

// "ClOrdID=C1, Account=A, ...": the fields worth a log line.
std::string describe(const OrderRequest& r);
std::string describe(const CancelRequest& r);
std::string describe(const StatusRequest& r);
std::string describe(const PositionRequest& r);
std::string describe(const TradeRequest& r);
std::string describe(const SecurityRequest& r);
std::string describe(const ExecReport& r);
std::string describe(const CancelReject& r);
std::string describe(const PositionAck& r);
std::string describe(const PositionReport& r);
std::string describe(const TradeAck& r);
std::string describe(const TradeReport& r);
std::string describe(const SecurityList& r);

}  // namespace lpsim
