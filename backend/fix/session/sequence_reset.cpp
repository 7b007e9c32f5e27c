// Inbound SequenceResets: gap fills move the expected number forward only;
// resets move it wherever NewSeqNo says.
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {

void GatewayImpl::onSequenceReset(const Inbound& in) { handleSequenceReset(in.s, in.msg); }

void GatewayImpl::handleSequenceReset(LPSession& s, std::string_view msg) {
  const int64_t newSeqNo = parseInt64Clamped(extractTag(msg, tag::NewSeqNo));
  const bool gapFill = containsTag(msg, tag::GapFillFlag, "Y");
  logf("[FIX] Received SequenceReset from {}: NewSeqNo={}, GapFill={}", s.Name, newSeqNo, gapFill);
  WriterLock lock(s.mu);
  if (!gapFill || s.InSeqNum < newSeqNo) {
    s.InSeqNum = addSaturating(newSeqNo, -1);
    (void)saveSequenceNumbers(s);
  }
}

}  // namespace fix
