// Checking each inbound MsgSeqNum against the number expected next, holding
// what arrives above a gap, and asking for the missing range.
//
// The expected number stays at the first missing one until the gap is
// filled, by resent copies or a gap fill, so a range lost with the
// connection or the process is asked for again by the next logon's first
// message. Messages above the gap are held, in memory and bounded, and
// handled in order once it is filled: a consumer sees every session's
// messages in the counterparty's order, and an execution report never
// overtakes the one before it.
#include <thread>

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// Held messages per session. Past it, later messages are let go: they stay
// above the expected number, so they are asked for again once the gap
// below them is filled.
constexpr size_t kMaxHeldInbound = 10000;

}  // namespace

Result<GatewayImpl::InSeqCheck> GatewayImpl::validateAndUpdateInSeq(Batch& batch, LPSession& s,
                                                                    std::string_view msg,
                                                                    bool handledNow) {
  const std::string_view inSeqStr = extractTag(msg, tag::MsgSeqNum);
  if (inSeqStr.empty()) return fail("missing MsgSeqNum (34) in message");
  const auto parsed = parseInt64(inSeqStr);
  if (!parsed) return fail("invalid MsgSeqNum: {}", Escaped{inSeqStr});
  const int64_t inSeq = *parsed;

  InSeqCheck check{.received = inSeq};
  // The range to ask for, when this message opens a gap.
  int64_t askFrom = 0, askTo = 0;
  bool heldFull = false;
  {
    WriterLock lock(s.mu);
    check.expected = addSaturating(s.InSeqNum, 1);
    if (inSeq == check.expected) {
      check.order = InOrder::kExpected;
      s.InSeqNum = inSeq;
    } else if (inSeq < check.expected) {
      check.order =
          containsTag(msg, tag::PossDupFlag, "Y") ? InOrder::kDuplicate : InOrder::kTooLow;
    } else {
      check.order = InOrder::kAhead;
      if (!s.heldInbound.contains(inSeq)) {
        if (s.heldInbound.size() < kMaxHeldInbound) {
          s.heldInbound.emplace(
              inSeq, LPSession::HeldMessage{.msg = handledNow ? std::string() : std::string(msg),
                                            .handled = handledNow});
        } else {
          heldFull = true;
        }
      }
      // One ResendRequest per gap; asked again only when the one awaited
      // has gone unanswered for a heartbeat interval.
      const auto now = std::chrono::steady_clock::now();
      const Duration patience = timings_.heartbeat * s.HeartBtInt.count() / 30;
      if (s.resendAwaitedEnd == 0 || now - s.resendAskedAt > patience) {
        askFrom = check.expected;
        // Up to the first message already held above the gap.
        askTo = std::min(inSeq, s.heldInbound.begin()->first) - 1;
        if (askTo < askFrom) askTo = inSeq - 1;
        s.resendAwaitedEnd = askTo;
        s.resendAskedAt = now;
      }
    }
  }
  switch (check.order) {
    case InOrder::kExpected:
    case InOrder::kTooLow:
      break;
    case InOrder::kDuplicate:
      batch.logf("[FIX] Received resent message {} (PossDupFlag=Y)", inSeq);
      break;
    case InOrder::kAhead:
      if (askFrom != 0) {
        batch.logf("[FIX] Sequence gap detected for {}: expected {}, got {}", s.ID, check.expected,
                   inSeq);
        // The resend request logs from its own task: the held lines go out first.
        batch.writeLines();
        startTask([this, sp = session(s.ID), askFrom, askTo] {
          (void)sendResendRequest(*sp, askFrom, askTo);
        });
      } else {
        batch.logf("[FIX] Holding message {} from {} until {} arrives", inSeq, s.Name,
                   check.expected);
      }
      if (heldFull) {
        batch.logf("[FIX] Too many held messages for {}: message {} let go, to be asked for again",
                   s.Name, inSeq);
      }
      break;
  }
  return check;
}

void GatewayImpl::handOverHeld(Batch& batch, LPSession& s, const std::shared_ptr<Stream>& conn) {
  for (;;) {
    int64_t seq;
    LPSession::HeldMessage next;
    bool taken = false;
    int64_t askFrom = 0, askTo = 0;
    {
      WriterLock lock(s.mu);
      auto& held = s.heldInbound;
      // Numbers a gap fill has passed over are done with.
      while (!held.empty() && held.begin()->first <= s.InSeqNum) held.erase(held.begin());
      if (s.resendAwaitedEnd != 0 && s.InSeqNum >= s.resendAwaitedEnd) s.resendAwaitedEnd = 0;
      if (held.empty()) return;
      seq = held.begin()->first;
      if (seq == addSaturating(s.InSeqNum, 1)) {
        next = std::move(held.begin()->second);
        held.erase(held.begin());
        s.InSeqNum = seq;
        taken = true;
      } else if (s.resendAwaitedEnd == 0) {
        // Another gap below the held messages, not yet asked for.
        askFrom = s.InSeqNum + 1;
        askTo = seq - 1;
        s.resendAwaitedEnd = askTo;
        s.resendAskedAt = std::chrono::steady_clock::now();
      }
    }
    if (taken) {
      if (!next.handled) {
        batch.logf("[FIX] Handling held message {} from {}", seq, s.Name);
        dispatch(batch, s, conn, next.msg);
      }
      continue;
    }
    if (askFrom != 0) {
      batch.logf("[FIX] Sequence gap detected for {}: expected {}, got {}", s.ID, askFrom, seq);
      batch.writeLines();
      startTask([this, sp = session(s.ID), askFrom, askTo] {
        (void)sendResendRequest(*sp, askFrom, askTo);
      });
    }
    return;
  }
}

void GatewayImpl::saveHandedOver(LPSession& s, const std::shared_ptr<Stream>& conn) {
  WriterLock lock(s.mu);
  // Once a newer connection is set up, the numbers are its own.
  if (s.conn && s.conn != conn) return;
  if (s.InSeqNumHandedOver == s.InSeqNum) return;
  s.InSeqNumHandedOver = s.InSeqNum;
  (void)saveSequenceNumbers(s);
}

Result<void> GatewayImpl::sendResendRequest(LPSession& s, int64_t beginSeqNo, int64_t endSeqNo) {
  std::shared_ptr<Stream> conn;
  {
    ReaderLock lock(s.mu);
    conn = s.conn;
  }
  Result<void> result;
  if (!conn) {
    result = fail("connection not available");
  } else {
    const Sent sent = sendMessage(s, *conn,
                                  Outbound{.msgType = msgtype::ResendRequest,
                                           .fields = fmt::format("7={}\x01"
                                                                 "16={}\x01",
                                                                 beginSeqNo, endSeqNo),
                                           .writeTimeout = timings_.write});
    result = sent.written;
    if (result) {
      logf("[FIX] Sent ResendRequest to {}: SeqNum={}, BeginSeqNo={}, EndSeqNo={}", s.Name,
           sent.msgSeqNum, beginSeqNo, endSeqNo);
    }
  }
  if (!result) {
    // Not awaited any more: the next message above the gap asks again.
    WriterLock lock(s.mu);
    if (s.resendAwaitedEnd == endSeqNo) s.resendAwaitedEnd = 0;
  }
  return result;
}

}  // namespace fix
