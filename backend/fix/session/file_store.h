// The store a session has unless its program gives it another: the files
// "<ID>.seqnums" (SequenceFile) and "<ID>.msgs" (OutboundStore) in the
// store directory, formats in docs/store-formats.md.
//
// Unlike a shared store, the files never refuse: a write that fails is
// noted (logged at the start and end of a streak, counted for the status)
// and the session goes on, since the message stays in memory for resending
// and the numbers in memory go on. The outbound number has two witnesses
// here, the sequence file and the highest number of the history, and
// load() weighs them (chooseStartNumbers).
//
// Not thread-safe: called one call at a time, as every SessionStore is,
// except for saveNumbers (below).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fix/session/message_store.h"
#include "fix/session/sequence_file.h"
#include "fix/session/write_failures.h"
#include "fix/session_store.h"

namespace fix {

class FileStore final : public SessionStore {
 public:
  struct Options {
    SequenceFile::Saves seqSaves = SequenceFile::Saves::kWrite;
    std::chrono::nanoseconds seqFileRecheck{0};
    std::chrono::nanoseconds historyRecheck{0};
    // The session resets its numbers at every logon: damaged numbers with
    // no history to settle them do not keep it off then.
    bool resetsAtLogon = false;
  };
  FileStore(const std::string& dir, const std::string& sessionID, const Options& options);

  // Indexes the history, reads the sequence file and weighs the two; logs
  // what it found and took. Never an error: numbers that cannot be trusted
  // are said by found().
  Result<Numbers> load() override;
  // A failure is noted and returned; the session goes on. Touches the
  // sequence file alone, which no other call but load() does: it may run
  // beside the other calls, one save at a time, never beside load().
  Result<void> saveNumbers(const Numbers& numbers) override;
  // Every message gets its line, secrets masked; an application message is
  // kept for resending (in memory when its line does not give it back, or
  // when the append failed).
  Result<void> appendMessage(const Outgoing& out) override;
  Result<void> append(int64_t msgSeqNum, std::string_view msg) override;
  std::optional<std::string> get(int64_t msgSeqNum) override;
  // Forgets every message; the history keeps its lines, and the sequence
  // file gets the zeroes from the session's next save.
  Result<void> reset() override;
  bool refusalFences() const override { return false; }

  // What the last load() found beside the numbers.
  struct Found {
    // Not empty: the numbers cannot be trusted enough to log on (why).
    std::string refusal;
    // The sequence file gave no outbound number and none came in: what a
    // session that resets when its connection ends takes as a fresh start.
    bool fresh = false;
  };
  const Found& found() const { return found_; }
  // Whether a file changed since load() read it: another process wrote it.
  bool changedSinceLoad() const;
  // Moves the history to the name `keptAs(its path)` gives and forgets
  // every message; the next one starts a new history. The name it took.
  Result<std::string> rotate(const std::function<std::string(const std::string&)>& keptAs);

  const std::string& sequenceFilePath() const { return seqFile_.path(); }
  void setUnsavedLimit(size_t limit) { history_.setUnsavedLimit(limit); }
  size_t resendable() const { return history_.resendable(); }
  size_t heldWhole() const { return history_.heldWhole(); }
  int64_t unsavedDropped() const { return history_.unsavedDropped(); }
  // Failed saves and appends so far; read from any thread.
  int64_t sequenceFileFailures() const { return seqSaves_.count(); }
  int64_t historyWriteFailures() const { return historyWrites_.count(); }

 private:
  std::pair<FileStamp, FileStamp> stamps() const;

  const std::string sessionID_;
  const bool resetsAtLogon_;
  SequenceFile seqFile_;
  OutboundStore history_;
  WriteFailures seqSaves_{WriteFailures::File::kSequenceNumbers};
  WriteFailures historyWrites_{WriteFailures::File::kMessageHistory};
  Found found_;
  // The sequence file and the history as load() found them.
  std::pair<FileStamp, FileStamp> loadedStamps_;
};

}  // namespace fix
