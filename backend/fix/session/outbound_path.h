// The outbound path of one session: every message we send takes its
// number, is framed with the standard header, stored and written as one
// step, so our numbers reach the wire in the order they were taken. The
// counterparty's ResendRequests are served here too: the stored copies and
// the gap fills between them go out as one run of that same step.
//
// Locks, in the order in which they nest:
//   1. `sendMu_`: one message's number, store and write, or a whole resend
//      walk. A blocked write holds this lock and no other of the gateway's
//      but the session's own numbering below;
//   2. the session's `mu`, taken through OutboundNumbers for the number (and
//      the numbers' save, which for the files' sequence file is all the
//      locking it takes) only;
//   3. `storeMu_`, a leaf: the session's store (by default its files), every
//      call to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/fail.h"
#include "fix/base/mutex.h"
#include "fix/base/timings.h"
#include "fix/session/counters.h"
#include "fix/session/file_store.h"
#include "fix/session_store.h"
#include "fix/transport/stream.h"

namespace fix {

// A message to send: its MsgType and the fields that follow the standard
// header, each ending with SOH.
struct Outbound {
  std::string_view msgType;
  std::string fields;
  // Tags whose values are secrets: the `.msgs` history masks them, and a
  // store other than the files never gets a message that carries one.
  std::vector<int> secretTags;
  Duration writeTimeout{};
  // Runs once the message has its number, before the write (the Logon's
  // "Sending" line).
  std::function<void(int64_t msgSeqNum)> beforeWrite;
};

// What became of a message: the number it took and the write's result.
struct Sent {
  int64_t msgSeqNum = 0;
  Result<void> written;
};

// What the outbound path asks of its session, whose lock guards the numbers
// (the store keeps the inbound number too).
class OutboundNumbers {
 public:
  // Takes the next outgoing number and saves it.
  virtual int64_t takeOutSeqNum() = 0;
  // The stream a resend goes to (null when there is none) and the last
  // number taken, read together.
  struct ResendTarget {
    std::shared_ptr<Stream> conn;
    int64_t lastSent = 0;
  };
  virtual ResendTarget resendTarget() = 0;

 protected:
  ~OutboundNumbers() = default;
};

// The header fields every message of the session carries.
struct SessionHeader {
  std::string beginString;
  std::string senderCompID;
  std::string targetCompID;
};

class OutboundPath {
 public:
  // The session's numbers and messages go to `files` unless useStore gives
  // it another store. `sessionID` names the session in the store's lines;
  // `name` is the session's name in the resend lines. `counters` and
  // `numbers` belong to the session and outlive the path.
  OutboundPath(SessionHeader header, std::unique_ptr<FileStore> files, const std::string& sessionID,
               const std::string& name, const Timings& timings, SessionCounters& counters,
               OutboundNumbers& numbers);
  OutboundPath(const OutboundPath&) = delete;
  OutboundPath& operator=(const OutboundPath&) = delete;

  // Keeps the numbers and messages in `own` instead of the files (set
  // before the first load and send). `onRefused` runs, under the send lock,
  // after an append that `own` refused: the session closes its connection.
  void useStore(std::unique_ptr<SessionStore> own, std::function<void()> onRefused)
      FIX_EXCLUDES(storeMu_);
  // Whether the session keeps its files (no store of the program's).
  bool keepsFiles() const FIX_EXCLUDES(storeMu_);

  // What the store holds: at construction, before any send, and again when
  // the session reads it afresh. Success lifts a fence. With the files,
  // what they found beside the numbers.
  struct Loaded {
    Result<SessionStore::Numbers> numbers;
    std::optional<FileStore::Found> files;
  };
  Loaded loadStore() FIX_EXCLUDES(storeMu_);
  // Saves the numbers (the session's lock held, which keeps one save at a
  // time). A refusal fences.
  Result<void> saveNumbers(const SessionStore::Numbers& numbers) FIX_EXCLUDES(storeMu_);
  // A write the store refused: from now on nothing is sent (every send
  // fails before it takes a number) until the store is loaded again.
  void fence(std::string_view what, const Error& why);
  bool fenced() const { return fenced_.load(); }

  // The files' own: whether another process wrote them since they were
  // read (false without them), and the sequence file's path (empty).
  bool filesChangedSinceLoad() const FIX_EXCLUDES(storeMu_);
  std::string sequenceFilePath() const FIX_EXCLUDES(storeMu_);
  // The bound on messages kept in memory after their append failed.
  void setUnsavedLimit(size_t limit) FIX_EXCLUDES(storeMu_);

  // Takes the next number, frames the message, stores it and writes it, as
  // one step under sendMu_.
  Sent send(Stream& conn, const Outbound& out) FIX_EXCLUDES(sendMu_, storeMu_);
  // Serves a ResendRequest for begin..end (0: through the last message
  // sent): stored application messages again as possible duplicates, gap
  // fills for the rest, as one run under sendMu_.
  void resend(int64_t beginSeqNo, int64_t endSeqNo) FIX_EXCLUDES(sendMu_, storeMu_);

  // "35=<type>|49=|56=|34=|52=|" (with "43=Y|" before 52 and "122=" after it
  // for a possible duplicate), then `fields`, framed by buildMessage.
  std::string frame(std::string_view msgType, int64_t msgSeqNum, std::string_view fields,
                    bool possDup = false) const;
  // A stored message as a possible duplicate: PossDupFlag and
  // OrigSendingTime added, SendingTime now, BodyLength and CheckSum
  // recounted.
  static std::string addPossDupFlag(std::string_view msg);

  // The store: a message kept under its number (as a send keeps it), the
  // one kept under a number, and forgetting every number (a sequence reset).
  void store(int64_t seqNum, const std::string& msg, std::span<const int> secretTags = {})
      FIX_EXCLUDES(storeMu_);
  std::optional<std::string> stored(int64_t seqNum) FIX_EXCLUDES(storeMu_);
  void forgetStored() FIX_EXCLUDES(storeMu_);
  // A new period: the files move the `.msgs` history to the name
  // `keptAs(its path)` gives (returned) and forget every number, so the
  // next message starts a new history; another store resets.
  Result<std::string> rotateHistory(const std::function<std::string(const std::string&)>& keptAs)
      FIX_EXCLUDES(storeMu_);
  // The files' counts (0 without them). Numbers with a message to resend,
  // and messages held whole outside the cache; for tests.
  size_t resendable() const FIX_EXCLUDES(storeMu_);
  size_t heldWhole() const FIX_EXCLUDES(storeMu_);
  // Failed saves of the sequence file and appends to the `.msgs` history.
  int64_t sequenceFileFailures() const FIX_EXCLUDES(storeMu_);
  int64_t historyWriteFailures() const FIX_EXCLUDES(storeMu_);
  // Messages whose append failed dropped from memory at the bound.
  int64_t unsavedDropped() const FIX_EXCLUDES(storeMu_);

 private:
  Sent frameStoreWrite(Stream& conn, const Outbound& out, int64_t msgSeqNum) FIX_REQUIRES(sendMu_);
  // Writes bytes that take no new number (resent copies, gap fills).
  Result<void> writeUnnumbered(Stream& conn, std::string_view bytes) FIX_REQUIRES(sendMu_);
  // A gap fill numbered `msgSeqNum` (the first number it replaces; it
  // consumes no outgoing number).
  Result<void> sendGapFill(Stream& conn, int64_t msgSeqNum, int64_t newSeqNo) FIX_REQUIRES(sendMu_);
  // The copy of message `seqNum` a resend sends again: only a whole
  // application message of that number.
  std::optional<std::string> resendCopy(int64_t seqNum) FIX_EXCLUDES(storeMu_);

  const SessionHeader header_;
  const std::string sessionID_;
  const std::string name_;
  const Duration writeTimeout_;
  SessionCounters& counters_;
  OutboundNumbers& numbers_;

  Mutex sendMu_;
  mutable SharedMutex storeMu_ FIX_ACQUIRED_AFTER(sendMu_);
  // The session's store: its files, or the program's in their place.
  std::unique_ptr<SessionStore> store_ FIX_GUARDED_BY(storeMu_);
  // The same files while store_ is they, for what only they have; else null.
  FileStore* files_ FIX_GUARDED_BY(storeMu_) = nullptr;
  // files_ again, for saveNumbers, which the files let run without the store
  // lock (see FileStore::saveNumbers).
  std::atomic<FileStore*> numbersFiles_{nullptr};
  std::function<void()> onRefused_;
  std::atomic<bool> fenced_{false};
  // Keeps a message about to be written in the store; an error when the
  // store refused it (one that fences).
  Result<void> keep(int64_t seqNum, const Outbound& out, const std::string& msg)
      FIX_EXCLUDES(storeMu_);
};

}  // namespace fix
