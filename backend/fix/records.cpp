/*
 * Turns session status and order instructions into JSON through to_json overloads that
 * nlohmann::json finds by argument-dependent lookup, so they must stay in the namespace of their
 * types. Each overload replaces whatever the target held before.
 */
#include <nlohmann/json.hpp>

#include "fix/base/text.h"
#include "fix/records_json.h"

namespace fix {

void to_json(nlohmann::json& j, const SessionInfo& info) {
  j = nlohmann::json{{"id", info.ID},
                     {"name", info.Name},
                     {"status", info.Status},
                     {"outSeqNum", info.OutSeqNum},
                     {"inSeqNum", info.InSeqNum},
                     {"lastHeartbeat", formatRFC3339(info.LastHeartbeat)},
                     {"lastReceived", formatRFC3339(info.LastReceived)},
                     {"host", info.Host},
                     {"port", info.Port},
                     {"senderCompID", info.SenderCompID},
                     {"targetCompID", info.TargetCompID},
                     {"tradingAccount", info.TradingAccount},
                     {"hostInUse", info.HostInUse},
                     {"portInUse", info.PortInUse},
                     {"dropped",
                      {{"marketData", info.Dropped.MarketData},
                       {"mdRejects", info.Dropped.MDRejects},
                       {"positions", info.Dropped.Positions},
                       {"trades", info.Dropped.Trades},
                       {"orderStatuses", info.Dropped.OrderStatuses},
                       {"securityLists", info.Dropped.SecurityLists}}},
                     {"seqFileSaveFailures", info.SeqFileSaveFailures},
                     {"messageStoreWriteFailures", info.MessageStoreWriteFailures},
                     {"unsavedMessagesDropped", info.UnsavedMessagesDropped}};
  // Both keys depend on WindowOpen alone: at kZeroTime neither appears, so a reader must test for
  // them. They must be added after the assignment above, which would erase them.
  if (info.WindowOpen != kZeroTime) {
    j["windowOpen"] = formatRFC3339(info.WindowOpen);
    j["windowClose"] = formatRFC3339(info.WindowClose);
  }
}

void to_json(nlohmann::json& j, const OrderInstructions& in) {
  // An empty object from the start, so that instructions with nothing to visit give {} and not
  // null.
  j = nlohmann::json::object();
  // The FIX name with its first letter in lower case: "stopPx".
  forEachInstruction(in, [&j](std::string key, const auto& value) {
    // ASCII arithmetic: 'S' is 83, and 83 - 65 + 97 = 115, 's'. The name must be non-empty and
    // begin with A to Z, as another first character would be shifted too.
    key[0] = static_cast<char>(key[0] - 'A' + 'a');
    j[key] = value;
  });
}

}  // namespace fix
