// Inbound SequenceResets: gap fills (already in order, see the reader) move
// the expected number forward only; resets move it forward too, and one
// that would move it back is refused, since it would let replayed messages
// through as new.
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/session/session.h"
#include "fix/session/session_reject.h"

namespace fix {

void LPSession::onSequenceReset(const Inbound& in) {
  handleSequenceReset(&in.conn->stream(), in.msg, in.gapFillApplied);
}

void LPSession::handleSequenceReset(Stream* conn, const MessageView& msg, bool applied) {
  const int64_t newSeqNo = parseInt64Clamped(msg.get(tag::NewSeqNo));
  const bool gapFill = msg.contains(tag::GapFillFlag, "Y");
  logf("[FIX] Received SequenceReset from {}: NewSeqNo={}, GapFill={}", settings_.Name, newSeqNo,
       gapFill);
  // A gap fill in turn was applied by the core's step of it.
  if (applied) return;
  SessionCore::ResetOutcome outcome;
  {
    WriterLock lock(mu);
    outcome = core_.sequenceReset(newSeqNo, gapFill, msg.get(tag::MsgSeqNum));
  }
  // A reset below the number expected: refused, the expected number kept.
  if (!outcome.refusal) return;
  if (!conn) {
    logf("{}", outcome.refusal->line);
    return;
  }
  refuse(*this, *conn, *outcome.refusal);
}

}  // namespace fix
