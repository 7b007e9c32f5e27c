/*
 * Keeps a session's numbers and its sent messages in two files. load() settles the numbers to
 * start from; after that, saves go to the sequence file and messages to the history, each with its
 * own failure tally.
 */
#include "fix/session/file_store.h"

#include "fix/base/log.h"

namespace fix {

FileStore::FileStore(const std::string& dir, const std::string& sessionID, const Options& options)
    : sessionID_(sessionID),
      resetsAtLogon_(options.resetsAtLogon),
      seqFile_(dir, sessionID, options.seqSaves),
      history_(dir, sessionID) {
  seqFile_.setRecheckInterval(options.seqFileRecheck);
  history_.setRecheckInterval(options.historyRecheck);
}

std::pair<FileStamp, FileStamp> FileStore::stamps() const {
  return {fileStamp(seqFile_.path()), fileStamp(history_.path())};
}

// Only load() refreshes loadedStamps_, so this store's own writes can show as a change too.
bool FileStore::changedSinceLoad() const { return stamps() != loadedStamps_; }

Result<SessionStore::Numbers> FileStore::load() {
  // Stamped before either file is read, so that a write landing during the load still shows as a
  // change.
  loadedStamps_ = stamps();
  const OutboundStore::Loaded history = history_.load();
  const StoredNumbers stored = readStoredNumbers(seqFile_.path());
  const StartNumbers start =
      chooseStartNumbers(sessionID_, seqFile_.path(), stored, history.highest, resetsAtLogon_);
  for (const std::string& line : start.lines) logf("{}", line);
  // Tests the outbound number as read from the file, since the chosen one may come from the
  // history.
  found_ = Found{.refusal = start.refusal, .fresh = stored.out == 0 && start.in == 0};
  return Numbers{.out = start.out, .in = start.in};
}

Result<void> FileStore::saveNumbers(const Numbers& numbers) {
  auto saved = seqFile_.save(numbers.out, numbers.in);
  // Successes are noted too, as they end a streak of failures.
  seqSaves_.note(saved, sessionID_);
  return saved;
}

Result<void> FileStore::appendMessage(const Outgoing& out) {
  auto added = history_.add(out.msgSeqNum, out.msg, out.secretTags);
  historyWrites_.note(added, sessionID_);
  return added;
}

Result<void> FileStore::append(int64_t msgSeqNum, std::string_view msg) {
  return appendMessage(Outgoing{.msgSeqNum = msgSeqNum, .msg = msg});
}

std::optional<std::string> FileStore::get(int64_t msgSeqNum) { return history_.get(msgSeqNum); }

Result<void> FileStore::reset() {
  history_.clear();
  return {};
}

Result<std::string> FileStore::rotate(
    const std::function<std::string(const std::string&)>& keptAs) {
  std::string name = keptAs(history_.path());
  // On failure the caller gets the error and no name.
  if (auto moved = history_.rotate(name); !moved) return fail(moved.error());
  return name;
}

}  // namespace fix
