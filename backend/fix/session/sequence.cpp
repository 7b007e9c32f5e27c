// Sequence numbers: loading at construction, numbering of sent messages,
// saving after every change, and the reset at a logon with ResetSeqNumFlag.
#include <string>

#include "fix/base/log.h"
#include "fix/session/session.h"

namespace fix {

void LPSession::loadSequenceNumbers() {
  WriterLock lock(mu);
  readSequenceFile();
  outbound_.loadStore(core_.outSeqNum());
  // A process that ends ends its connection too: a session that resets
  // when its connection ends starts this one afresh.
  logonResets = settings_.ResetOnDisconnect ||
                (settings_.ResetOnLogout && core_.outSeqNum() == 0 && core_.inSeqNum() == 0);
}

void LPSession::readSequenceFile() {
  const FirstLine first = readFirstLine(seqFile.path());
  if (!first.opened) {
    logf("[FIX] No stored sequence numbers for {}, starting fresh", settings_.ID);
    core_.load(0, 0);
    return;
  }
  if (!first.line) return;
  const std::string& line = *first.line;
  const size_t colon = line.find(':');
  if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos) return;
  core_.load(parseInt64Clamped(std::string_view(line).substr(0, colon)),
             parseInt64Clamped(std::string_view(line).substr(colon + 1)));
  logf("[FIX] Loaded sequence numbers for {}: Out={}, In={}", settings_.ID, core_.outSeqNum(),
       core_.inSeqNum());
}

Result<void> LPSession::saveSequenceNumbers() {
  auto saved = seqFile.save(core_.outSeqNum(), core_.inSeqNumHandedOver());
  seqFileSaves_.note(saved, settings_.ID);
  return saved;
}

int64_t LPSession::takeOutSeqNum() {
  WriterLock lock(mu);
  const int64_t n = core_.takeOutSeqNum();
  (void)saveSequenceNumbers();
  return n;
}

OutboundNumbers::ResendTarget LPSession::resendTarget() {
  ReaderLock lock(mu);
  return ResendTarget{.conn = conn ? conn->sharedStream() : nullptr, .lastSent = core_.outSeqNum()};
}

void LPSession::resetSequenceNumbers() {
  {
    WriterLock lock(mu);
    noteAbandoned(core_.reset());
    (void)saveSequenceNumbers();
  }
  outbound_.forgetStored();
  logf("[FIX] Reset sequence numbers for {}", settings_.ID);
}

}  // namespace fix
