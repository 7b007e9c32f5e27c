// The one path of every outgoing message: numbered, framed with the
// standard header, stored and written as one step per session, so that our
// numbers reach the wire in the order they were taken.
#include <charconv>

#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/session/outbound_path.h"

namespace fix {

OutboundPath::OutboundPath(SessionHeader header, const std::string& storeDir,
                           const std::string& sessionID, const std::string& name,
                           const Timings& timings, SessionCounters& counters,
                           OutboundNumbers& numbers)
    : header_(std::move(header)),
      sessionID_(sessionID),
      name_(name),
      writeTimeout_(timings.write),
      counters_(counters),
      numbers_(numbers),
      store_(storeDir, sessionID) {
  WriterLock lock(storeMu_);
  store_.setRecheckInterval(timings.historyRecheck);
}

OutboundStore::Loaded OutboundPath::loadStore() {
  WriterLock lock(storeMu_);
  return store_.load();
}

void OutboundPath::setUnsavedLimit(size_t limit) {
  WriterLock lock(storeMu_);
  store_.setUnsavedLimit(limit);
}

int64_t OutboundPath::unsavedDropped() const {
  ReaderLock lock(storeMu_);
  return store_.unsavedDropped();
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
  if (out.store) store(msgSeqNum, msg, out.secretTags);
  if (out.beforeWrite) out.beforeWrite(msgSeqNum);
  conn.setWriteDeadline(deadlineIn(out.writeTimeout));
  Sent sent{msgSeqNum, conn.write(msg)};
  if (sent.written) counters_.countSent(out.msgType);
  return sent;
}

Sent OutboundPath::send(Stream& conn, const Outbound& out) {
  MutexLock sending(sendMu_);
  return frameStoreWrite(conn, out, numbers_.takeOutSeqNum());
}

Result<void> OutboundPath::writeUnnumbered(Stream& conn, std::string_view bytes) {
  conn.setWriteDeadline(deadlineIn(writeTimeout_));
  auto written = conn.write(bytes);
  if (written) counters_.countSent(extractTag(bytes, tag::MsgType));
  return written;
}

void OutboundPath::store(int64_t seqNum, const std::string& msg, std::span<const int> secretTags) {
  WriterLock lock(storeMu_);
  storeWrites_.note(store_.add(seqNum, msg, secretTags), sessionID_);
}

std::optional<std::string> OutboundPath::stored(int64_t seqNum) {
  // A read back may reopen the history: the store changes.
  WriterLock lock(storeMu_);
  return store_.get(seqNum);
}

void OutboundPath::forgetStored() {
  WriterLock lock(storeMu_);
  store_.clear();
}

Result<std::string> OutboundPath::rotateHistory(
    const std::function<std::string(const std::string&)>& keptAs) {
  WriterLock lock(storeMu_);
  std::string name = keptAs(store_.path());
  if (auto moved = store_.rotate(name); !moved) return fail(moved.error());
  return name;
}

size_t OutboundPath::resendable() const {
  ReaderLock lock(storeMu_);
  return store_.resendable();
}

size_t OutboundPath::heldWhole() const {
  ReaderLock lock(storeMu_);
  return store_.heldWhole();
}

}  // namespace fix
