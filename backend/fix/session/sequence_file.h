// The per-session sequence-number file "<ID>.seqnums": the text
// "<OutSeqNum>:<InSeqNum>" with no terminator. The file is kept open and
// rewritten in place with one positioned write when the new text is at least
// as long as the old one (numbers only grow, the common case); a shorter text
// goes through a temporary file renamed over the old one, so the file never
// holds a torn or empty save. A file removed while open (by hand, or with its
// directory) is created again at the first save after the recheck interval
// (zero: every save). Not thread-safe: the gateway serialises saves under its
// lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "fix/base/fail.h"

namespace fix {

class SequenceFile {
 public:
  SequenceFile(const std::string& dir, const std::string& sessionID);
  ~SequenceFile();
  SequenceFile(const SequenceFile&) = delete;
  SequenceFile& operator=(const SequenceFile&) = delete;

  const std::string& path() const { return path_; }
  void setRecheckInterval(std::chrono::nanoseconds interval) { recheck_ = interval; }

  // Replaces the content with "%d:%d".
  Result<void> save(int64_t outSeqNum, int64_t inSeqNum);

 private:
  Result<void> replaceViaRename(const std::string& text);
  // Whether the open file is due for the check that it still has a name.
  bool recheckDue();

  std::string path_;
  int fd_ = -1;        // open for writing after the first save, else -1
  size_t length_ = 0;  // bytes the file holds, when fd_ is open
  std::chrono::nanoseconds recheck_{0};
  std::chrono::steady_clock::time_point lastCheck_;
};

// Joins a directory and a file name and normalises the result (repeated
// separators and "." elements removed, ".." folded where possible).
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace fix
