// The per-session sequence-number file "<ID>.seqnums": the text
// "<OutSeqNum>:<InSeqNum>" with no terminator. The file is kept open. A
// text at least as long as the old one (nearly every save: the numbers
// changed, not their width) is written in place with one positioned write;
// a shorter one goes through a temporary file renamed over the old one, so
// the file never holds a torn or empty save. A file removed while open (by
// hand, or with its directory), or changed in length by someone else, is
// written afresh at the first save after the recheck interval (zero: every
// save).
//
// With Saves::kMappedPage, a text as long as the old one is stored into the
// file's page, mapped shared, with no system call; that installs the
// process-wide SIGBUS handler of MappedPage (base/mapped_page.h) when the
// file is built, so that a file cut to nothing under us is written again
// rather than crashing the process.
//
// Not thread-safe: the gateway serialises saves under its lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/fail.h"
#include "fix/base/mapped_page.h"

namespace fix {

// Paces the check that a file kept open still has its name: due at every
// call with a zero interval (or one shorter than the system's clock tick),
// else once per interval, read off the coarse clock.
class RecheckPacer {
 public:
  void setInterval(std::chrono::nanoseconds interval) { interval_ = interval; }
  bool due();
  // Counts the interval from now (the file was just opened).
  void restart();

 private:
  std::chrono::nanoseconds interval_{0};
  std::chrono::nanoseconds last_{0};  // on the coarse monotonic clock
};

class SequenceFile {
 public:
  enum class Saves {
    kWrite,       // one positioned write per save
    kMappedPage,  // stores into the file's mapped page, under a SIGBUS handler
  };

  SequenceFile(const std::string& dir, const std::string& sessionID, Saves saves = Saves::kWrite);
  ~SequenceFile();
  SequenceFile(const SequenceFile&) = delete;
  SequenceFile& operator=(const SequenceFile&) = delete;

  const std::string& path() const { return path_; }
  void setRecheckInterval(std::chrono::nanoseconds interval) { recheck_.setInterval(interval); }

  // Replaces the content with "%d:%d".
  Result<void> save(int64_t outSeqNum, int64_t inSeqNum);

 private:
  Result<void> replaceViaRename(const std::string& text);
  // Whether the open file still has a name and the length we left it with.
  bool stillOurs() const;
  // Maps the file's page, at most once per descriptor, once it holds a save.
  void mapOnce();
  void closeFile();

  std::string path_;
  const Saves saves_;
  int fd_ = -1;            // open for writing after the first save, else -1
  size_t length_ = 0;      // bytes the file holds, when fd_ is open
  MappedPage page_;        // with kMappedPage, the file's page once it holds a save
  bool mapTried_ = false;  // for fd_
  RecheckPacer recheck_;
};

// The first line of a small file, without its line end (and a CR before
// it). `opened` is false when the file cannot be opened; `line` is empty
// when it has no usable line (a read error, nothing, or over 64 KiB).
struct FirstLine {
  bool opened = false;
  std::optional<std::string> line;
  int error = 0;  // errno of a failed open or read
};
FirstLine readFirstLine(const std::string& path);

// What "<ID>.seqnums" holds when the gateway is built: nothing (no file),
// the two numbers, or a file that exists but gives no numbers (empty,
// garbage, unreadable). A damaged file is never read as "no numbers".
struct StoredNumbers {
  enum class State { kMissing, kRead, kDamaged };
  State state = State::kMissing;
  int64_t out = 0;
  int64_t in = 0;
  std::string problem;  // kDamaged: what is wrong with it
};
StoredNumbers readStoredNumbers(const std::string& path);

// The numbers a session starts from, weighed from its two witnesses: the
// sequence file and the highest MsgSeqNum of the current series of the
// message history. The outbound number is the higher of the two, so a
// stale, lost or damaged file never makes a number be used again. A damaged
// file with no history to settle it refuses the logon (`refusal`), unless
// the session resets its numbers at logon anyway. `lines` are the log
// lines that say what was found and taken.
struct StartNumbers {
  int64_t out = 0;
  int64_t in = 0;
  std::vector<std::string> lines;
  std::string refusal;  // not empty: the session must not log on
};
StartNumbers chooseStartNumbers(std::string_view sessionID, const std::string& path,
                                const StoredNumbers& stored, int64_t historyHighest,
                                bool resetsAtLogon);

// What a file was when it was read: a later stamp that differs says that
// someone wrote it since.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const std::string& path);

// Opens `path` with `flags` (O_CREAT among them); when its directory is
// gone, makes the directory again (mode 0755 less the umask, never group
// or other write) and opens once more. The parent of that directory must
// exist: only the store directory itself is made again.
int openMakingDirectory(const std::string& path, int flags, mode_t mode);

// Writes `text` to "<path>.tmp" and renames it over `path`, so the file
// never holds a torn or empty text. Returns the new file's descriptor, open
// for writing, which the caller owns.
Result<int> replaceFileViaRename(const std::string& path, std::string_view text);

// Joins a directory and a file name and normalises the result (repeated
// separators and "." elements removed, ".." folded where possible).
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace fix
