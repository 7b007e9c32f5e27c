/*
 * Turns a stream of write results into one log line when writing starts to fail and one when it
 * recovers. note keeps a total that only grows and a streak that a success resets; the streak's
 * steps away from and back to zero decide which call logs.
 */
#include "fix/session/write_failures.h"

#include "fix/base/log.h"

namespace fix {
namespace {

// How the lines name the file and what its failure means.
struct Wording {
  std::string_view failing;  // after "Could not"
  std::string_view effect;
  std::string_view working;  // before "works again"
};

Wording wordingOf(WriteFailures::File file) {
  switch (file) {
    case WriteFailures::File::kSequenceNumbers:
      return {"save the sequence numbers of", "the file stays stale until a save works",
              "Saving the sequence numbers of"};
    case WriteFailures::File::kMessageHistory:
      return {"write the message history of", "messages are missing from it until a write works",
              "Writing the message history of"};
  }
  return {};
}

}  // namespace

void WriteFailures::note(const Result<void>& written, std::string_view sessionID) {
  if (written) {
    if (streak_.load(std::memory_order_relaxed) == 0) return;
    // exchange gives the streak to a single caller: a second success racing here gets 0 and logs
    // nothing.
    if (const int64_t failed = streak_.exchange(0, std::memory_order_relaxed); failed > 0) {
      logf("[FIX] {} {} works again after {} failures", wordingOf(file_).working, sessionID,
           failed);
    }
    return;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the value before the addition, so of three failures in a row only the first
  // sees 0 and logs; the next success reports 3.
  if (streak_.fetch_add(1, std::memory_order_relaxed) == 0) {
    const Wording w = wordingOf(file_);
    logf("[FIX] Could not {} {}: {}; {}", w.failing, sessionID, written.error(), w.effect);
  }
}

}  // namespace fix
