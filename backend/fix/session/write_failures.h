// The failed writes of one of a session's files: the sequence file or the
// `.msgs` history. The numbers in memory go on all the same, so the file
// falls behind them; an operator hears of the first failure of a streak and
// of the first success after it, not of every write, and the failures are
// counted for the session's status. Safe from any thread; counted without a
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "fix/base/fail.h"

namespace fix {

class WriteFailures {
 public:
  enum class File { kSequenceNumbers, kMessageHistory };

  explicit WriteFailures(File file) : file_(file) {}
  WriteFailures(const WriteFailures&) = delete;
  WriteFailures& operator=(const WriteFailures&) = delete;

  // Takes the result of one write to the file of session `sessionID`, and
  // logs when it starts a streak of failures or ends one.
  void note(const Result<void>& written, std::string_view sessionID);
  // Failed writes so far.
  int64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  const File file_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> streak_{0};  // failures since the last success
};

}  // namespace fix
