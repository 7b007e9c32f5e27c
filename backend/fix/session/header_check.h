// The session-level checks of a received message that has passed framing
// and CheckSum: which of FIX's answers its standard header calls for. Pure:
// decided from the message's fields (its parsed view), the session's BeginString and
// max_latency, and the time now. The caller sends the Reject or Logout,
// and numbers the message through the inbound sequence rules.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fix/base/clock.h"
#include "fix/codec/message_view.h"
#include "fix/session/session_reject_reason.h"

namespace fix {

// How FIX 4.4 defines a MsgType.
enum class MsgTypeKind {
  kUndefined,    // not a FIX 4.4 message: a Reject (373=11)
  kSession,      // the session layer's own (0-5, A)
  kApplication,  // defined by FIX 4.4; a BusinessMessageReject when unhandled
};
MsgTypeKind msgTypeKind(std::string_view msgType);

struct HeaderProblem {
  enum class Answer {
    // Another FIX version, or no usable MsgSeqNum: a Logout and the end of
    // the connection; the message is not counted.
    kLogout,
    // A Reject; the message's number counts as received, the message is not
    // handled.
    kReject,
    // A Reject, then a Logout and the end of the connection.
    kRejectAndLogout,
  };
  Answer answer = Answer::kReject;
  SessionRejectReason reason{};  // for the Rejects
  std::string_view refTagID;     // the tag at fault, when one is: RefTagID (371) of a Reject
  std::string text;              // Text (58) of the Reject or Logout: no received value
  std::string detail;            // for the log line: received values shown escaped
};

struct HeaderRules {
  std::string_view beginString;       // the session's
  std::chrono::seconds maxLatency{};  // 0: SendingTime is not held against the clock
  Time now{};
  // The session takes the message's type (a venue's own, named in its raw
  // message types): not an undefined one.
  bool msgTypeTaken = false;
};

// The first problem in the order FIX answers them: BeginString, MsgSeqNum,
// a header tag that occurs twice, a tag without a value, a required header
// field missing (35, 49, 56, 52), an undefined MsgType, PossDupFlag=Y
// without OrigSendingTime, a SendingTime or OrigSendingTime that is no
// UTCTimestamp, OrigSendingTime later than SendingTime, SendingTime
// further from `now` than maxLatency. The CompIDs' values are checked
// apart (comp_ids.h).
std::optional<HeaderProblem> checkHeader(const MessageView& msg, const HeaderRules& rules);

}  // namespace fix
