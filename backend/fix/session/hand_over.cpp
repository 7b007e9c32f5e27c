// The hand-over of a reader's records to a consumer on the reader.
#include "fix/hand_over.h"

#include <algorithm>

#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"
#include "fix/session/record_collector.h"

namespace fix {

bool HandOver::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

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
    fn = std::move(onCancel_);
  }
  if (fn) fn();
}

void HandOver::clear() { records_.clear(); }

void RecordCollector::beginMessage(std::string_view msg) {
  place_ = 0;
  std::string_view sent = extractTag(msg, tag::OrigSendingTime);
  if (sent.empty()) sent = extractTag(msg, tag::SendingTime);
  sendingTime_.assign(sent);
}

Result<void> GatewayImpl::SetRecordConsumer(std::shared_ptr<RecordConsumer> consumer) {
  return setConsumer(std::move(consumer), "record consumer");
}

Result<void> GatewayImpl::SetHandOverHook(std::shared_ptr<HandOverHook> hook) {
  return setConsumer(std::move(hook), "hand-over hook");
}

Result<void> GatewayImpl::setConsumer(std::shared_ptr<RecordConsumer> consumer,
                                      std::string_view what) {
  if (connectCalled_) return fail("{} must be set before the first Connect", what);
  // A consumer that names no kind takes nothing: the queues keep them all.
  if (consumer && consumer->kinds().empty()) consumer.reset();
  WriterLock lock(mu);
  // Only a durable consumer's resets abandon what it has not taken.
  for (const auto& [id, s] : sessions) s->handsOver = consumer && consumer->durable();
  consumer_ = std::move(consumer);
  return {};
}

std::shared_ptr<RecordConsumer> GatewayImpl::recordConsumer() {
  ReaderLock lock(mu);
  return consumer_;
}

void LPSession::notHandedOver(const std::shared_ptr<Connection>& conn) {
  WriterLock lock(mu);
  if (this->conn && this->conn != conn) return;
  InSeqNumNotHandedOver = std::max(InSeqNumNotHandedOver, InSeqNum);
  InSeqNum = InSeqNumHandedOver;
}

void LPSession::noteAbandoned() {
  const int64_t last = std::max(InSeqNum, InSeqNumNotHandedOver);
  InSeqNumNotHandedOver = 0;
  if (!handsOver) return;
  const int64_t abandoned = std::max<int64_t>(0, last - InSeqNumHandedOver);
  logf("[FIX] Sequence reset for {} abandons {} message(s) not handed over{}", ID, abandoned,
       abandoned == 0 ? std::string()
                      : fmt::format(" (MsgSeqNum {} to {})", InSeqNumHandedOver + 1, last));
}

}  // namespace fix
