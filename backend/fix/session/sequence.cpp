// Sequence numbers: loading at construction, numbering of sent messages,
// saving after every change, and the reset at a logon with ResetSeqNumFlag.
#include <string>

#include "fix/base/log.h"
#include "fix/session/session.h"

namespace fix {

void LPSession::loadSequenceNumbers() {
  WriterLock lock(mu);
  readSequenceFile();
  outbound_.loadStore(OutSeqNum);
  // A process that ends ends its connection too: a session that resets
  // when its connection ends starts this one afresh.
  logonResets = settings_.ResetOnDisconnect ||
                (settings_.ResetOnLogout && OutSeqNum == 0 && core_.inSeqNum() == 0);
}

void LPSession::readSequenceFile() {
  const FirstLine first = readFirstLine(seqFile.path());
  if (!first.opened) {
    logf("[FIX] No stored sequence numbers for {}, starting fresh", settings_.ID);
    OutSeqNum = 0;
    core_.load(0);
    return;
  }
  if (!first.line) return;
  const std::string& line = *first.line;
  const size_t colon = line.find(':');
  if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos) return;
  OutSeqNum = parseInt64Clamped(std::string_view(line).substr(0, colon));
  core_.load(parseInt64Clamped(std::string_view(line).substr(colon + 1)));
  logf("[FIX] Loaded sequence numbers for {}: Out={}, In={}", settings_.ID, OutSeqNum,
       core_.inSeqNum());
}

Result<void> LPSession::saveSequenceNumbers() {
  auto saved = seqFile.save(OutSeqNum, core_.inSeqNumHandedOver());
  seqFileSaves_.note(saved, settings_.ID);
  return saved;
}

int64_t LPSession::takeOutSeqNum() {
  WriterLock lock(mu);
  OutSeqNum = addSaturating(OutSeqNum, 1);
  (void)saveSequenceNumbers();
  return OutSeqNum;
}

OutboundNumbers::ResendTarget LPSession::resendTarget() {
  ReaderLock lock(mu);
  return ResendTarget{.conn = conn ? conn->sharedStream() : nullptr, .lastSent = OutSeqNum};
}

void LPSession::resetSequenceNumbers() {
  {
    WriterLock lock(mu);
    noteAbandoned(core_.reset());
    OutSeqNum = 0;
    (void)saveSequenceNumbers();
  }
  outbound_.forgetStored();
  logf("[FIX] Reset sequence numbers for {}", settings_.ID);
}

}  // namespace fix
