// SessionRejectReason (373) values the gateway sends in its Rejects.
#pragma once

namespace fix {

enum class SessionRejectReason {
  kRequiredTagMissing = 1,
  kTagWithoutValue = 4,
  kValueIsIncorrect = 5,  // a value out of range for its tag
  kIncorrectDataFormat = 6,
  kCompIDProblem = 9,
  kSendingTimeAccuracy = 10,
  kInvalidMsgType = 11,
  kTagAppearsMoreThanOnce = 13,
};

}  // namespace fix
