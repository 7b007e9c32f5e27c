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

// Carries out what the session core decided of a refused message: logs
// its line and sends its Reject, if any, logging "[FIX] Sent Reject to
// ..." once it is written. The Logout that follows, when one does, is the
// caller's.
void refuse(LPSession& s, Stream& conn, const SessionCore::Refusal& refusal);

// Answers an application message of a MsgType that FIX defines and the
// gateway does not handle: a BusinessMessageReject (35=j) with
// BusinessRejectReason 3 (unsupported message type), its RefSeqNum,
// RefMsgType, the message's own ID as BusinessRejectRefID when it has one
// of the usual ID fields, and a Text; logs "[FIX] Sent BusinessMessageReject
// to ..." once it is written.
Sent sendUnsupportedTypeReject(LPSession& s, Stream& conn, const MessageView& msg);

}  // namespace fix
