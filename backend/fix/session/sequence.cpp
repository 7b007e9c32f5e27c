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

void LPSession::useStore(Result<std::unique_ptr<SessionStore>> own) {
  WriterLock lock(mu);
  if (!own) {
    ownStoreRefusal =
        fmt::format("the store of {} cannot be opened: {}", settings_.ID, own.error());
    return;
  }
  outbound_.useStore(std::move(*own), [this] {
    // Under the send lock, which comes before mu.
    std::shared_ptr<Connection> current;
    {
      ReaderLock lock(mu);
      current = conn;
    }
    // The reader sees its stream closed and ends the session; no Logout
    // can go out any more.
    if (current) current->stream().close();
  });
}

bool LPSession::readOwnStore() {
  if (!ownStoreRefusal.empty()) {
    storeRefusal = ownStoreRefusal;
    return true;
  }
  if (!outbound_.usesOwnStore()) return false;
  auto loaded = outbound_.loadOwnStore();
  if (!loaded) {
    storeRefusal = fmt::format("the store of {} cannot be read: {}", settings_.ID, loaded.error());
    return true;
  }
  storeRefusal.clear();
  core_.load(loaded->out, loaded->in);
  logf("[FIX] Loaded {} from its store: OutSeqNum={}, InSeqNum={}", settings_.ID, loaded->out,
       loaded->in);
  logonResets = settings_.ResetOnDisconnect ||
                (settings_.ResetOnLogout && loaded->out == 0 && loaded->in == 0);
  return true;
}

void LPSession::readStore() {
  if (readOwnStore()) return;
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
  if (outbound_.usesOwnStore()) {
    auto saved =
        outbound_.saveOwnNumbers({.out = core_.outSeqNum(), .in = core_.inSeqNumHandedOver()});
    if (!saved && !outbound_.fenced()) {
      outbound_.fence("the numbers", saved.error());
      if (conn) conn->stream().close();
    }
    return saved;
  }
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
