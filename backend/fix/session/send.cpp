// The one path of every outgoing message: numbered, framed with the
// standard header, stored and written as one step per session, so that our
// numbers reach the wire in the order they were taken.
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

void OutboundPath::loadStore(int64_t lastSeqNum) {
  WriterLock lock(storeMu_);
  store_.load(lastSeqNum);
}

std::string OutboundPath::frame(std::string_view msgType, int64_t msgSeqNum,
                                std::string_view fields, bool possDup) const {
  const std::string now = sendingTimeNow();
  std::string body;
  body.reserve(64 + fields.size());
  fmt::format_to(std::back_inserter(body),
                 "35={}\x01"
                 "49={}\x01"
                 "56={}\x01"
                 "34={}\x01",
                 msgType, header_.senderCompID, header_.targetCompID, msgSeqNum);
  if (possDup) {
    fmt::format_to(std::back_inserter(body),
                   "43=Y\x01"
                   "52={}\x01"
                   "122={}\x01",
                   now, now);
  } else {
    fmt::format_to(std::back_inserter(body), "52={}\x01", now);
  }
  body.append(fields);
  return buildMessage(header_.beginString, body);
}

Sent OutboundPath::frameStoreWrite(Stream& conn, const Outbound& out, int64_t msgSeqNum) {
  const std::string msg = frame(out.msgType, msgSeqNum, out.fields);
  if (out.store) store(msgSeqNum, msg);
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

void OutboundPath::store(int64_t seqNum, const std::string& msg) {
  WriterLock lock(storeMu_);
  storeWrites_.note(store_.add(seqNum, msg), sessionID_);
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

size_t OutboundPath::resendable() const {
  ReaderLock lock(storeMu_);
  return store_.resendable();
}

size_t OutboundPath::heldWhole() const {
  ReaderLock lock(storeMu_);
  return store_.heldWhole();
}

}  // namespace fix
