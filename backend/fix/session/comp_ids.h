// The check of an inbound message's CompIDs against the session's: its
// SenderCompID (49) must be the counterparty's (the session's TargetCompID)
// and its TargetCompID (56) ours (the session's SenderCompID). A message
// that fails it may belong to another session altogether, so FIX refuses it
// with a Reject and ends the session. A message without one of the two
// fields is not checked on that one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fix/codec/message_view.h"

namespace fix {

class LPSession;

struct CompIDProblem {
  std::string_view tag;       // "49" or "56"
  std::string_view name;      // "SenderCompID" or "TargetCompID"
  std::string_view received;  // points into the message
  std::string_view expected;  // points into the session
};

// The first of the two fields that the message holds with another value
// than the session's (`senderCompID` ours, `targetCompID` the
// counterparty's), or none. What follows is the session core's
// (SessionCore::refusal).
std::optional<CompIDProblem> findCompIDProblem(std::string_view senderCompID,
                                               std::string_view targetCompID,
                                               const MessageView& msg);
std::optional<CompIDProblem> findCompIDProblem(const LPSession& s, const MessageView& msg);

}  // namespace fix
