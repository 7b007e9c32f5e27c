#include "fix/session/connection.h"

namespace fix {
namespace {

// The connection whose reader runs on this thread, if any.
thread_local const Connection* readerOfThisThread = nullptr;

}  // namespace

void Connection::cutOff() {
  stream_->close();
  cutOff_.store(true);
  MutexLock lock(handOverMu_);
  if (handOver_) handOver_->cancel();
}

void Connection::setHandOver(HandOver* handOver) {
  MutexLock lock(handOverMu_);
  handOver_ = handOver;
  if (handOver_ && cutOff_.load()) handOver_->cancel();  // a close before the line above
}

void Connection::readOnThisThread() const { readerOfThisThread = this; }

bool Connection::readByThisThread() const { return readerOfThisThread == this; }

}  // namespace fix
