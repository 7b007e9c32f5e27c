// Sequence numbers: loading at construction, numbering of sent messages,
// saving after every change, and the reset at a logon with ResetSeqNumFlag.
#include <string>

#include "fix/base/log.h"
#include "fix/session/session.h"

namespace fix {

void LPSession::loadSequenceNumbers() {
  WriterLock lock(mu);
  readStore();
}

void LPSession::readStore() {
  loadedStamps = storeStamps();
  const OutboundStore::Loaded history = outbound_.loadStore();
  const StoredNumbers stored = readStoredNumbers(seqFile.path());
  const StartNumbers start = chooseStartNumbers(settings_.ID, seqFile.path(), stored,
                                                history.highest, settings_.ResetSeqNumFlag);
  for (const std::string& line : start.lines) logf("{}", line);
  core_.load(start.out, start.in);
  storeRefusal = start.refusal;
  // A process that ends ends its connection too: a session that resets
  // when its connection ends starts this one afresh.
  logonResets =
      settings_.ResetOnDisconnect || (settings_.ResetOnLogout && stored.out == 0 && start.in == 0);
}

std::pair<FileStamp, FileStamp> LPSession::storeStamps() const {
  return {fileStamp(seqFile.path()), fileStamp(joinPath(storeDir, settings_.ID + ".msgs"))};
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
