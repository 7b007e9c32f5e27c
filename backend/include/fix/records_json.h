// The JSON form of a SessionInfo (nlohmann/json), for programs that report
// the gateway's status as JSON. Including it needs nlohmann/json.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "fix/records.h"

namespace fix {

// Keys "id", "name", "status", "outSeqNum", "inSeqNum", "lastHeartbeat"
// (RFC 3339), "lastReceived" (RFC 3339), "host", "port", "senderCompID", "targetCompID",
// "tradingAccount", "hostInUse", "portInUse", "dropped": {"marketData", "mdRejects", "positions",
// "trades", "orderStatuses", "securityLists"}, "seqFileSaveFailures" and
// "messageStoreWriteFailures"; for a session with a schedule's windows also
// "windowOpen" and "windowClose" (RFC 3339).
void to_json(nlohmann::json& j, const SessionInfo& info);

}  // namespace fix
