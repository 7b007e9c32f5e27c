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

void LPSession::readStore() {
  if (!ownStoreRefusal.empty()) {
    storeRefusal = ownStoreRefusal;
    return;
  }
  const OutboundPath::Loaded loaded = outbound_.loadStore();
  if (!loaded.numbers) {
    storeRefusal =
        fmt::format("the store of {} cannot be read: {}", settings_.ID, loaded.numbers.error());
    return;
  }
  const SessionStore::Numbers& numbers = *loaded.numbers;
  core_.load(numbers.out, numbers.in);
  // A process that ends ends its connection too: a session that resets
  // when its connection ends starts this one afresh.
  bool fresh = numbers.out == 0 && numbers.in == 0;
  if (loaded.files) {
    // The files have said what they found, and may hold numbers too damaged
    // to log on with.
    storeRefusal = loaded.files->refusal;
    fresh = loaded.files->fresh;
  } else {
    storeRefusal.clear();
    logf("[FIX] Loaded {} from its store: OutSeqNum={}, InSeqNum={}", settings_.ID, numbers.out,
         numbers.in);
  }
  logonResets = settings_.ResetOnDisconnect || (settings_.ResetOnLogout && fresh);
}

Result<void> LPSession::saveSequenceNumbers() {
  const bool wasFenced = outbound_.fenced();
  auto saved = outbound_.saveNumbers({.out = core_.outSeqNum(), .in = core_.inSeqNumHandedOver()});
  // Refused: no Logout can go out any more, and the reader sees its stream
  // closed and ends the session.
  if (!wasFenced && outbound_.fenced() && conn) conn->stream().close();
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
