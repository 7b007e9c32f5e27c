// The hand-over of a reader's records to a consumer on the reader.
#include "fix/hand_over.h"

#include "fix/base/log.h"
#include "fix/base/text.h"
#include "fix/session/record_collector.h"
#include "fix/session/session.h"

namespace fix {

bool HandOver::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

// Keeps one callback, a later one replacing it. After cancel() the callback runs at once on the
// caller's thread, so a late registration is not missed.
void HandOver::onCancel(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!cancelled_) {
      onCancel_ = std::move(fn);
      return;
    }
  }
  fn();
}

void HandOver::cancel() {
  std::function<void()> fn;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taken out under the lock but run after its release, so the callback can call cancelled()
    // without deadlock.
    fn = std::move(onCancel_);
  }
  if (fn) fn();
}

void HandOver::clear() { records_.clear(); }

void RecordCollector::beginMessage(std::string_view sendingTime) {
  place_ = 0;
  sendingTime_.assign(sendingTime);
}

void LPSession::notHandedOver(const std::shared_ptr<Connection>& conn) {
  WriterLock lock(mu);
  // Only a different connection in place stops this; with none set, the core is still told.
  if (this->conn && this->conn != conn) return;
  core_.notHandedOver();
}

void LPSession::noteAbandoned(const SessionCore::Abandoned& abandoned) const {
  if (!handsOver) return;
  logf("[FIX] Sequence reset for {} abandons {} message(s) not handed over{}", settings_.ID,
       abandoned.count,
       abandoned.count == 0 ? std::string()
                            : fmt::format(" (MsgSeqNum {} to {})", abandoned.from, abandoned.to));
}

}  // namespace fix
