// Inbound SequenceResets: gap fills move the expected number forward only;
// resets move it wherever NewSeqNo says.
#include <mutex>

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/gateway.h"

namespace fix {

void FIXGateway::handleSequenceReset(LPSession& s, std::string_view msg) {
  const int64_t newSeqNo = parseInt64Clamped(extractTag(msg, "36"));
  const bool gapFill = containsTag(msg, "123", "Y");
  logf("[FIX] Received SequenceReset from {}: NewSeqNo={}, GapFill={}", s.Name, newSeqNo, gapFill);
  std::unique_lock lock(mu);
  if (!gapFill || s.InSeqNum < newSeqNo) {
    s.InSeqNum = addSaturating(newSeqNo, -1);
    (void)saveSequenceNumbers(s);
  }
}

}  // namespace fix
