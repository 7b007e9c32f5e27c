// The JSON form of a SessionInfo and of an order's instructions
// (nlohmann/json), for programs that report them as JSON. Including it needs nlohmann/json.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "fix/records.h"

namespace fix {

// Keys "id", "name", "status", "outSeqNum", "inSeqNum", "lastHeartbeat"
// (RFC 3339), "lastReceived" (RFC 3339), "host", "port", "senderCompID", "targetCompID",
// "tradingAccount", "hostInUse", "portInUse", "dropped": {"marketData", "mdRejects", "positions",
// "trades", "orderStatuses", "securityLists"}, "seqFileSaveFailures",
// "messageStoreWriteFailures" and "unsavedMessagesDropped"; for a session with a schedule's windows
// also "windowOpen" and "windowClose" (RFC 3339).
void to_json(nlohmann::json& j, const SessionInfo& info);

// The instructions an order or execution report carries, only those given:
// "timeInForce", "stopPx", "expireTime", "expireDate", "minQty",
// "maxFloor", "execInst", "exDestination", "currency", "securityID",
// "securityIDSource", "handlInst" (texts as received, the numbers as
// numbers); none given is {}. A consumer merges them into its own event.
void to_json(nlohmann::json& j, const OrderInstructions& in);

}  // namespace fix
