// Serving the counterparty's ResendRequests: stored application messages go
// out again as possible duplicates; every other number in the range (session
// messages, which FIX never resends and the store does not keep, and numbers
// with nothing stored) is covered by gap fills, one per run of consecutive
// numbers, each carrying the first number it replaces.
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/session/session.h"
#include "fix/session/session_core.h"

namespace fix {

void LPSession::onResendRequest(const Inbound& in) {
  bump(counters_.resendRequestsServed);
  handleResendRequest(in.msg);
}

void LPSession::handleResendRequest(const MessageView& msg) {
  const int64_t beginSeqNo = parseInt64Clamped(msg.get(tag::BeginSeqNo));
  const int64_t endSeqNo = parseInt64Clamped(msg.get(tag::EndSeqNo));
  logf("[FIX] Received ResendRequest from {}: BeginSeqNo={}, EndSeqNo={}", settings_.Name,
       beginSeqNo, endSeqNo);
  outbound_.resend(beginSeqNo, endSeqNo);
}

void OutboundPath::resend(int64_t beginSeqNo, int64_t endSeqNo) {
  // The whole walk is one step of the outbound path: the copies and gap
  // fills go out as one run, and no newly numbered message (a Heartbeat, an
  // answer, a request) lands in the middle of it.
  MutexLock sending(sendMu_);
  const OutboundNumbers::ResendTarget target = numbers_.resendTarget();
  const std::shared_ptr<Stream>& conn = target.conn;
  if (!conn) return;
  const SessionCore::ResendRange range =
      SessionCore::servedRange(beginSeqNo, endSeqNo, target.lastSent);
  beginSeqNo = range.begin;
  endSeqNo = range.end;

  // A write that fails ends the walk: the stream is broken (perhaps in the
  // middle of a message), and the rest would only hold everyone else's
  // messages back by one write deadline each.
  auto stop = [&](int64_t seqNum, const Error& e) {
    logf("[FIX] Resend to {} stopped at message {}: {}", name_, seqNum, e);
  };
  int64_t gapStart = 0;  // first number of the current run with nothing to resend, or 0
  auto flushGap = [&](int64_t next) FIX_REQUIRES(sendMu_) {
    if (gapStart == 0) return true;
    logf("[FIX] Message {} not found, sending GapFill", gapStart);
    auto w = sendGapFill(*conn, gapStart, next);
    if (!w) stop(gapStart, w.error());
    gapStart = 0;
    return w.has_value();
  };
  for (int64_t seqNum = beginSeqNo; seqNum <= endSeqNo; ++seqNum) {
    // The store holds only what may be resent: application messages.
    if (auto copy = resendCopy(seqNum)) {
      if (!flushGap(seqNum)) return;
      if (auto w = writeUnnumbered(*conn, addPossDupFlag(*copy)); !w) {
        stop(seqNum, w.error());
        return;
      }
      logf("[FIX] Resent message {} to {}", seqNum, name_);
    } else if (gapStart == 0) {
      gapStart = seqNum;
    }
    if (seqNum == endSeqNo) break;  // no increment past INT64_MAX
  }
  flushGap(addSaturating(endSeqNo, 1));
}

std::string OutboundPath::addPossDupFlag(std::string_view msg) {
  const std::string_view origSendingTime = extractTag(msg, tag::SendingTime);
  const std::string newSendingTime = sendingTimeNow();
  std::string out(msg);
  const std::string search = fmt::format("52={}", origSendingTime);
  if (const size_t at = out.find(search); at != std::string::npos) {
    out.replace(at, search.size(),
                fmt::format("52={}\x01"
                            "43=Y\x01"
                            "122={}",
                            newSendingTime, origSendingTime));
  }
  const size_t checksumPos = out.rfind("10=");
  if (checksumPos == std::string::npos || checksumPos == 0) return out;
  std::string head = out.substr(0, checksumPos);
  // Recount BodyLength: the bytes after the SOH that ends the 9 field.
  const size_t lenField = head.find(
      "\x01"
      "9=");
  if (lenField != std::string::npos) {
    const size_t valueStart = lenField + 3;
    const size_t valueEnd = head.find(kSOH, valueStart);
    if (valueEnd != std::string::npos) {
      const size_t bodyLen = head.size() - (valueEnd + 1);
      head.replace(valueStart, valueEnd - valueStart, std::to_string(bodyLen));
    }
  }
  return head + fmt::format("10={:03d}\x01", calculateChecksum(head));
}

Result<void> OutboundPath::sendGapFill(Stream& conn, int64_t msgSeqNum, int64_t newSeqNo) {
  const std::string msg = frame(msgtype::SequenceReset, msgSeqNum,
                                fmt::format("123=Y\x01"
                                            "36={}\x01",
                                            newSeqNo),
                                /*possDup=*/true);
  if (auto w = writeUnnumbered(conn, msg); !w) return w;
  logf("[FIX] Sent SequenceReset to {}: SeqNum={}, NewSeqNo={}, GapFill={}", name_, msgSeqNum,
       newSeqNo, true);
  return {};
}

}  // namespace fix
