// The outbound message store of one session. Every numbered message is
// appended as one line, "<MsgSeqNum>|<message>\n", to "<ID>.msgs" with the
// password masked and SOH shown as "^A", through a descriptor kept open.
// Memory holds only what finds an application message again: the offset
// and length of its line per number (8 bytes), the latest kCachedMessages
// messages, and the rare message whose line does not give its bytes back
// (a masked password, a literal "^A" in a value, a failed append: these up
// to a bound). A resend of anything older reads the line back from the
// history, and resends it only when it is whole: framed, with its
// BodyLength and CheckSum right, and numbered as asked. A history removed
// or moved away under us is noticed at the first append after the recheck
// interval (zero: every append) and created afresh (its directory too); the
// lines left in the old file are then missing, and a resend gap-fills
// them. Not thread-safe: the gateway serialises access under the outbound
// path's store lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fix/base/fail.h"
#include "fix/session/sequence_file.h"

namespace fix {

// Every Password (554) value, and each value of the secret tags, replaced
// by eight asterisks, every SOH by "^A".
std::string maskedFileCopy(std::string_view msg, std::span<const int> secretTags = {});

// Logon, Heartbeat, TestRequest, ResendRequest, Reject, SequenceReset and
// Logout: FIX never resends these, a gap fill stands in for them.
bool isSessionLevel(std::string_view msgType);

// Why a stored copy of message `seqNum` is not whole, or null when it is:
// framed from BeginString to CheckSum, its BodyLength the body's length, its
// CheckSum right, ending in SOH, and carrying MsgSeqNum `seqNum`.
const char* notWholeBecause(std::string_view msg, int64_t seqNum);

class OutboundStore {
 public:
  // The latest application messages kept whole in memory.
  static constexpr int64_t kCachedMessages = 128;

  OutboundStore(const std::string& dir, const std::string& sessionID);
  ~OutboundStore();
  OutboundStore(const OutboundStore&) = delete;
  OutboundStore& operator=(const OutboundStore&) = delete;

  const std::string& path() const { return path_; }
  void setRecheckInterval(std::chrono::nanoseconds interval) { recheck_.setInterval(interval); }

  // What load() found in the history.
  struct Loaded {
    // The highest MsgSeqNum of the current series: a witness of the last
    // number taken, next to the sequence file.
    int64_t highest = 0;
    // Lines that are not a whole message of their number (cut by a crash or
    // a full disk, changed by hand), first among them at firstDamaged.
    int64_t damaged = 0;
    int64_t firstDamaged = 0;
  };
  // Indexes the application messages of the current series of the history:
  // the lines since the last Logon that reset the numbers (ResetSeqNumFlag
  // 141=Y), the last whole copy of each number counting, whatever order the
  // lines are in. A line that is not a whole message is set aside: its
  // number is gap-filled, though it still counts as taken. A history that
  // cannot be read leaves the store empty.
  Loaded load();
  // The application messages whose append failed that memory keeps, at
  // most (the oldest dropped past it, to be gap-filled); at least 1.
  void setUnsavedLimit(size_t limit) { unsavedLimit_ = limit < 1 ? 1 : limit; }
  // Messages dropped from memory at that bound so far.
  int64_t unsavedDropped() const { return unsavedDropped_; }

  // Appends the message's line and makes it the number's message (none,
  // for a session message). The error is that of the append; the message
  // stays in memory then, so that a resend still finds it.
  // Values of `secretTags` are masked in the line, as the password is.
  Result<void> add(int64_t seqNum, std::string_view msg, std::span<const int> secretTags = {});
  // The application message sent under the number, if it can be found.
  std::optional<std::string> get(int64_t seqNum);
  // Forgets every number (a sequence reset); the history keeps its lines.
  void clear();
  // Moves the history to `keptAs` (a name that does not exist yet) and
  // forgets every number: the next append starts a new history. A history
  // not there yet is nothing to move.
  Result<void> rotate(const std::string& keptAs);

  // Numbers with a message to resend, and messages held whole outside the
  // cache; for tests and status.
  size_t resendable() const;
  size_t heldWhole() const { return whole_.size() + unsaved_.size(); }

 private:
  // An entry: the line's offset in the open file (upper 40 bits) and its
  // length (lower 24 bits); 0 when the number has nothing to resend.
  static constexpr int kLengthBits = 24;
  using Entry = uint64_t;

  Result<void> openForAppend();
  void closeFile();
  // The entry slot of the number, growing the index to reach it; null for
  // a number the index cannot reach.
  Entry* slot(int64_t seqNum);
  void setEntry(int64_t seqNum, Entry e);
  // The message the line at the entry gives back, when it is still a whole
  // message of that number.
  // `why` says what is wrong with a copy that is not.
  std::optional<std::string> readBack(int64_t seqNum, Entry e, const char** why) const;
  // Keeps a message whose append failed, dropping the oldest past the limit.
  void keepUnsaved(int64_t seqNum, std::string_view msg);

  std::string path_;
  std::string sessionID_;
  int fd_ = -1;  // open for appending (and reading back), else -1
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t end_ = 0;  // where the next line goes
  RecheckPacer recheck_;

  int64_t base_ = 0;  // the number of index_[0]
  std::vector<Entry> index_;
  // The latest application messages, by number modulo kCachedMessages.
  std::array<int64_t, kCachedMessages> cachedSeq_{};
  std::array<std::string, kCachedMessages> cached_;
  // Messages whose line does not give them back.
  std::unordered_map<int64_t, std::string> whole_;
  // Messages whose append failed, by number: the oldest go first.
  std::map<int64_t, std::string> unsaved_;
  size_t unsavedLimit_ = 10'000;
  int64_t unsavedDropped_ = 0;
  std::string line_;  // the line being written, reused
};

}  // namespace fix
