// Session-level Rejects (35=3): the answer to an inbound message that
// arrived whole but breaks a session rule, naming the field at fault and
// why. Sent through the session's send path, from the task that handles
// the message.
#pragma once

#include <string_view>

#include "fix/codec/message_view.h"
#include "fix/session/header_check.h"
#include "fix/session/session.h"
#include "fix/session/session_reject_reason.h"

namespace fix {

// What a Reject says of the message it refuses. Each field but the reason
// is left out of the Reject when empty, except RefSeqNum, which FIX
// requires: 0 when the message had no MsgSeqNum.
struct SessionReject {
  std::string_view refSeqNum;   // 45: the message's MsgSeqNum
  std::string_view refTagID;    // 371: the field at fault
  std::string_view refMsgType;  // 372: the message's MsgType
  SessionRejectReason reason;   // 373
  std::string_view text;        // 58
};

// Sends the Reject on conn, and logs "[FIX] Sent Reject to ..." once it is
// written.
Sent sendSessionReject(LPSession& s, Stream& conn, const SessionReject& reject);

// Logs "[FIX] Invalid message from <name>: <detail>" and, unless the
// problem calls for a Logout alone, sends the message's Reject. The Logout
// that some problems call for is the caller's.
void refuseMessage(LPSession& s, Stream& conn, const MessageView& msg,
                   const HeaderProblem& problem);

// Answers an application message of a MsgType that FIX defines and the
// gateway does not handle: a BusinessMessageReject (35=j) with
// BusinessRejectReason 3 (unsupported message type), its RefSeqNum,
// RefMsgType, the message's own ID as BusinessRejectRefID when it has one
// of the usual ID fields, and a Text; logs "[FIX] Sent BusinessMessageReject
// to ..." once it is written.
Sent sendUnsupportedTypeReject(LPSession& s, Stream& conn, const MessageView& msg);

}  // namespace fix
