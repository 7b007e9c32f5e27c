// The one path of every outgoing message: numbered, framed with the
// standard header, stored and written as one step per session, so that our
// numbers reach the wire in the order they were taken.
#include <charconv>

#include "fix/base/log.h"
#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/session/outbound_path.h"

namespace fix {

OutboundPath::OutboundPath(SessionHeader header, std::unique_ptr<FileStore> files,
                           const std::string& sessionID, const std::string& name,
                           const Timings& timings, SessionCounters& counters,
                           OutboundNumbers& numbers)
    : header_(std::move(header)),
      sessionID_(sessionID),
      name_(name),
      writeTimeout_(timings.write),
      counters_(counters),
      numbers_(numbers) {
  WriterLock lock(storeMu_);
  files_ = files.get();
  numbersFiles_.store(files_, std::memory_order_release);
  store_ = std::move(files);
}

OutboundPath::Loaded OutboundPath::loadStore() {
  WriterLock lock(storeMu_);
  Loaded loaded{.numbers = store_->load()};
  if (loaded.numbers) fenced_.store(false);
  if (files_) loaded.files = files_->found();
  return loaded;
}

Result<void> OutboundPath::saveNumbers(const SessionStore::Numbers& numbers) {
  // The files' numbers have a file of their own, which no other call of
  // theirs but load() touches, and load() runs under the session's lock
  // too: the save needs no store lock, which would double its cost.
  if (FileStore* files = numbersFiles_.load(std::memory_order_acquire)) {
    return files->saveNumbers(numbers);
  }
  WriterLock lock(storeMu_);
  auto saved = store_->saveNumbers(numbers);
  if (!saved && store_->refusalFences() && !fenced_.load()) fence("the numbers", saved.error());
  return saved;
}

bool OutboundPath::filesChangedSinceLoad() const {
  ReaderLock lock(storeMu_);
  return files_ && files_->changedSinceLoad();
}

std::string OutboundPath::sequenceFilePath() const {
  ReaderLock lock(storeMu_);
  return files_ ? files_->sequenceFilePath() : std::string();
}

void OutboundPath::setUnsavedLimit(size_t limit) {
  WriterLock lock(storeMu_);
  if (files_) files_->setUnsavedLimit(limit);
}

int64_t OutboundPath::unsavedDropped() const {
  ReaderLock lock(storeMu_);
  return files_ ? files_->unsavedDropped() : 0;
}

int64_t OutboundPath::sequenceFileFailures() const {
  ReaderLock lock(storeMu_);
  return files_ ? files_->sequenceFileFailures() : 0;
}

int64_t OutboundPath::historyWriteFailures() const {
  ReaderLock lock(storeMu_);
  return files_ ? files_->historyWriteFailures() : 0;
}

std::string OutboundPath::frame(std::string_view msgType, int64_t msgSeqNum,
                                std::string_view fields, bool possDup) const {
  const SendingTimeText now = sendingTimeText(std::chrono::system_clock::now());
  char number[24];
  const std::string_view seqNum(
      number,
      static_cast<size_t>(std::to_chars(number, number + sizeof number, msgSeqNum).ptr - number));
  const std::string_view sep = "\x01", time = now.view();
  // Built in one piece: the header's parts and the fields go straight into
  // the message.
  return buildMessage(header_.beginString, {"35=",
                                            msgType,
                                            sep,
                                            "49=",
                                            header_.senderCompID,
                                            sep,
                                            "56=",
                                            header_.targetCompID,
                                            sep,
                                            "34=",
                                            seqNum,
                                            sep,
                                            possDup ? "43=Y\x01" : "",
                                            "52=",
                                            time,
                                            sep,
                                            possDup ? "122=" : "",
                                            possDup ? time : "",
                                            possDup ? sep : "",
                                            fields});
}

Sent OutboundPath::frameStoreWrite(Stream& conn, const Outbound& out, int64_t msgSeqNum) {
  const std::string msg = frame(out.msgType, msgSeqNum, out.fields);
  if (auto kept = keep(msgSeqNum, out, msg); !kept) {
    fence(fmt::format("message {}", msgSeqNum), kept.error());
    if (onRefused_) onRefused_();
    return Sent{msgSeqNum, fail(kept.error())};
  }
  if (out.beforeWrite) out.beforeWrite(msgSeqNum);
  conn.setWriteDeadline(deadlineIn(out.writeTimeout));
  Sent sent{msgSeqNum, conn.write(msg)};
  if (sent.written) counters_.countSent(out.msgType);
  return sent;
}

Sent OutboundPath::send(Stream& conn, const Outbound& out) {
  MutexLock sending(sendMu_);
  // A fenced session takes no number: nothing of it goes out.
  if (fenced_.load()) return Sent{0, fail("the session's store refused a write: nothing is sent")};
  const int64_t msgSeqNum = numbers_.takeOutSeqNum();
  // Saving the number may have been refused too.
  if (fenced_.load()) return Sent{msgSeqNum, fail("the session's store refused a write")};
  return frameStoreWrite(conn, out, msgSeqNum);
}

Result<void> OutboundPath::keep(int64_t seqNum, const Outbound& out, const std::string& msg) {
  WriterLock lock(storeMu_);
  // Every number goes to the store, so that it witnesses each one.
  auto kept = store_->appendMessage(
      SessionStore::Outgoing{.msgSeqNum = seqNum,
                             .msg = msg,
                             .resendable = out.secretTags.empty() && !isSessionLevel(out.msgType),
                             .secretTags = out.secretTags});
  if (kept || !store_->refusalFences()) return {};
  return kept;
}

void OutboundPath::fence(std::string_view what, const Error& why) {
  fenced_.store(true);
  logf(
      "[FIX] The store of {} refused {}: {}; sending stops and the connection closes without a "
      "Logout",
      sessionID_, what, why);
}

void OutboundPath::useStore(std::unique_ptr<SessionStore> own, std::function<void()> onRefused) {
  WriterLock lock(storeMu_);
  files_ = nullptr;
  numbersFiles_.store(nullptr, std::memory_order_release);
  store_ = std::move(own);
  onRefused_ = std::move(onRefused);
}

bool OutboundPath::keepsFiles() const {
  ReaderLock lock(storeMu_);
  return files_ != nullptr;
}

Result<void> OutboundPath::writeUnnumbered(Stream& conn, std::string_view bytes) {
  if (fenced_.load()) return fail("the session's store refused a write: nothing is sent");
  conn.setWriteDeadline(deadlineIn(writeTimeout_));
  auto written = conn.write(bytes);
  if (written) counters_.countSent(extractTag(bytes, tag::MsgType));
  return written;
}

void OutboundPath::store(int64_t seqNum, const std::string& msg, std::span<const int> secretTags) {
  WriterLock lock(storeMu_);
  (void)store_->appendMessage(SessionStore::Outgoing{
      .msgSeqNum = seqNum,
      .msg = msg,
      .resendable = secretTags.empty() && !isSessionLevel(extractTag(msg, tag::MsgType)),
      .secretTags = secretTags});
}

std::optional<std::string> OutboundPath::stored(int64_t seqNum) {
  // A read back may reopen the history: the store changes.
  WriterLock lock(storeMu_);
  return store_->get(seqNum);
}

std::optional<std::string> OutboundPath::resendCopy(int64_t seqNum) {
  auto copy = stored(seqNum);
  // The files check what they read back themselves; a copy they hold in
  // memory is the one framed here. Any store's copy is checked all the same:
  // a wrong one would reach the counterparty as ours.
  if (!copy || isSessionLevel(extractTag(*copy, tag::MsgType)) || notWholeBecause(*copy, seqNum))
    return std::nullopt;
  return copy;
}

void OutboundPath::forgetStored() {
  WriterLock lock(storeMu_);
  if (auto reset = store_->reset(); !reset) {
    logf("[FIX] The store of {} could not reset: {}", sessionID_, reset.error());
  }
}

Result<std::string> OutboundPath::rotateHistory(
    const std::function<std::string(const std::string&)>& keptAs) {
  WriterLock lock(storeMu_);
  if (files_) return files_->rotate(keptAs);
  // Another store keeps no files to set aside: a new period resets it.
  if (auto reset = store_->reset(); !reset) return fail(reset.error());
  return std::string("(the session's store)");
}

size_t OutboundPath::resendable() const {
  ReaderLock lock(storeMu_);
  return files_ ? files_->resendable() : 0;
}

size_t OutboundPath::heldWhole() const {
  ReaderLock lock(storeMu_);
  return files_ ? files_->heldWhole() : 0;
}

}  // namespace fix
