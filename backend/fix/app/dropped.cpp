// Records the decoders drop because their queue is full: counted per
// session and queue for the status snapshot, and reported at the first drop
// and then at most once per interval, so that a flood is neither silent nor
// a line per record.
#include "fix/gateway_impl.h"

namespace fix {

void GatewayImpl::countDrop(Batch& batch, LPSession& s, DropCounter& counter,
                            std::string_view queue) {
  if (const int64_t total = counter.drop(DropCounter::Clock::now(), timings_.dropReport)) {
    batch.logf("[FIX] Queue {} full for {}: {} records dropped so far", queue, s.name(), total);
  }
}

}  // namespace fix
