// The inbound sequence rules (InboundSequence, pure), and the session's side
// of them: the lines they log, the held messages handled once a gap is
// filled, and the ResendRequests they ask for, sent from the reader that
// saw the gap. A consumer sees every session's messages in the
// counterparty's order, and an execution report never overtakes the one
// before it.
#include "fix/session/inbound_sequence.h"

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/message_view.h"
#include "fix/codec/tags.h"
#include "fix/session/session.h"

namespace fix {

bool InboundSequence::answeredAhead(std::string_view msgType) {
  return msgType == msgtype::Heartbeat || msgType == msgtype::TestRequest ||
         msgType == msgtype::ResendRequest || msgType == msgtype::Logout ||
         msgType == msgtype::Logon;
}

InboundSequence::Decision InboundSequence::receive(int64_t& last, int64_t msgSeqNum, bool possDup,
                                                   std::string_view msgType, std::string_view msg,
                                                   Clock::time_point now, bool refused) {
  Decision d{.expected = addSaturating(last, 1), .received = msgSeqNum};
  if (msgSeqNum == d.expected) {
    d.verdict = Verdict::kDeliver;
    d.handleNow = true;
    last = msgSeqNum;
    return d;
  }
  if (msgSeqNum < d.expected) {
    d.verdict = possDup ? Verdict::kDuplicate : Verdict::kTooLow;
    return d;
  }
  d.verdict = Verdict::kHold;
  d.handleNow = refused || answeredAhead(msgType);
  if (!held_.contains(msgSeqNum)) {
    if (held_.size() < kMaxHeld) {
      held_.emplace(msgSeqNum, Held{.msg = d.handleNow ? std::string() : std::string(msg),
                                    .handled = d.handleNow});
    } else {
      d.letGo = true;
    }
  }
  // One ResendRequest per gap; asked again only when the one awaited has
  // gone unanswered for the patience given.
  if (awaitedEnd_ == 0 || now - askedAt_ > patience_) {
    d.resendFrom = d.expected;
    // Up to the first message already held above the gap.
    d.resendTo = held_.empty() ? msgSeqNum - 1 : std::min(msgSeqNum, held_.begin()->first) - 1;
    if (d.resendTo < d.resendFrom) d.resendTo = msgSeqNum - 1;
    d.resendTo = ask(d.resendFrom, d.resendTo, now);
  }
  return d;
}

int64_t InboundSequence::ask(int64_t from, int64_t to, Clock::time_point now) {
  gapEnd_ = to;
  if (chunk_ > 0 && to - from >= chunk_) to = from + chunk_ - 1;
  awaitedEnd_ = to;
  askedAt_ = now;
  return to;
}

InboundSequence::Next InboundSequence::next(int64_t& last, Clock::time_point now) {
  Next n;
  // Numbers a gap fill has passed over are done with.
  while (!held_.empty() && held_.begin()->first <= last) held_.erase(held_.begin());
  if (awaitedEnd_ != 0 && last >= awaitedEnd_) awaitedEnd_ = 0;
  if (held_.empty()) return n;
  const int64_t seq = held_.begin()->first;
  if (seq == addSaturating(last, 1)) {
    n.heldSeq = seq;
    n.msg = std::move(held_.begin()->second.msg);
    n.handled = held_.begin()->second.handled;
    held_.erase(held_.begin());
    last = seq;
  } else if (awaitedEnd_ == 0) {
    // The next part of a gap asked for in parts, or another gap below the
    // held messages, not yet asked for.
    n.nextPart = last < gapEnd_;
    n.resendFrom = last + 1;
    n.resendTo = ask(n.resendFrom, seq - 1, now);
    n.above = seq;
  }
  return n;
}

bool InboundSequence::sequenceReset(int64_t& last, int64_t newSeqNo, bool gapFill) {
  if (newSeqNo >= addSaturating(last, 1)) {
    last = addSaturating(newSeqNo, -1);
    return true;
  }
  return gapFill;  // a gap fill below covers numbers already received
}

void InboundSequence::resendFailed(int64_t endSeqNo) {
  if (awaitedEnd_ == endSeqNo) awaitedEnd_ = 0;
}

void InboundSequence::clear() {
  held_.clear();
  awaitedEnd_ = 0;
  gapEnd_ = 0;
}

Result<int64_t> msgSeqNumOf(const MessageView& msg) {
  const std::string_view inSeqStr = msg.get(tag::MsgSeqNum);
  if (inSeqStr.empty()) return fail("missing MsgSeqNum (34) in message");
  const auto parsed = parseInt64(inSeqStr);
  if (!parsed) return fail("invalid MsgSeqNum: {}", Escaped{inSeqStr});
  return *parsed;
}

Result<SessionCore::Stepped> LPSession::checkInSeq(Batch& batch, const MessageView& msg,
                                                   std::string_view msgType, bool refused) {
  const auto parsed = msgSeqNumOf(msg);
  if (!parsed) return fail(parsed.error());
  const int64_t inSeq = *parsed;
  SessionCore::Message facts{.msgSeqNum = inSeq,
                             .possDup = msg.contains(tag::PossDupFlag, "Y"),
                             .msgType = msgType,
                             .bytes = msg.message(),
                             .refused = refused};
  if (msgType == msgtype::SequenceReset && msg.contains(tag::GapFillFlag, "Y")) {
    facts.gapFill = true;
    facts.newSeqNo = parseInt64Clamped(msg.get(tag::NewSeqNo));
  }
  SessionCore::Stepped d;
  {
    // The one take of `mu` for a message with nothing held above it.
    WriterLock lock(mu);
    d = core_.step(facts, batch.steadyNow());
  }
  using Verdict = InboundSequence::Verdict;
  if (d.verdict == Verdict::kDuplicate) {
    batch.logf("[FIX] Received resent message {} (PossDupFlag=Y)", inSeq);
  } else if (d.verdict == Verdict::kHold) {
    if (d.resendFrom != 0) {
      batch.logf("[FIX] Sequence gap detected for {}: expected {}, got {}", settings_.ID,
                 d.expected, inSeq);
      askForResend(batch, d.resendFrom, d.resendTo);
    } else {
      batch.logf("[FIX] Holding message {} from {} until {} arrives", inSeq, settings_.Name,
                 d.expected);
    }
    if (d.letGo) {
      batch.logf("[FIX] Too many held messages for {}: message {} let go, to be asked for again",
                 settings_.Name, inSeq);
    }
  }
  return d;
}

void LPSession::askForResend(Batch& batch, int64_t from, int64_t to) {
  bump(counters_.gaps);
  // Sent from the reader that saw the gap, as its other answers to the
  // peer are: out of the batch, after the lines before it. The write is
  // bounded by the write deadline; a failure leaves the range to be asked
  // for again.
  Batch::Pause unbatched(batch);
  (void)sendResendRequest(from, to);
}

void LPSession::handOverHeld(Batch& batch, const std::shared_ptr<Connection>& conn,
                             std::optional<SessionCore::Next> first) {
  for (;;) {
    InboundSequence::Next next;
    if (first) {
      next = std::move(*first);
      first.reset();
    } else {
      WriterLock lock(mu);
      next = core_.next(batch.steadyNow());
    }
    if (next.heldSeq) {
      if (!next.handled) {
        batch.logf("[FIX] Handling held message {} from {}", *next.heldSeq, settings_.Name);
        dispatch(batch, conn, next.msg);
      }
      continue;
    }
    if (next.resendFrom != 0 && next.nextPart) {
      // The gap was seen and counted when its first part was asked for.
      Batch::Pause unbatched(batch);
      (void)sendResendRequest(next.resendFrom, next.resendTo);
    } else if (next.resendFrom != 0) {
      batch.logf("[FIX] Sequence gap detected for {}: expected {}, got {}", settings_.ID,
                 next.resendFrom, next.above);
      askForResend(batch, next.resendFrom, next.resendTo);
    }
    return;
  }
}

void LPSession::handedOver(const std::shared_ptr<Connection>& conn) {
  WriterLock lock(mu);
  // Once a newer connection is set up, the numbers are its own.
  if (this->conn && this->conn != conn) return;
  if (core_.handedOver()) (void)saveSequenceNumbers();
}

Result<void> LPSession::sendResendRequest(int64_t beginSeqNo, int64_t endSeqNo) {
  std::shared_ptr<Stream> conn;
  {
    ReaderLock lock(mu);
    if (this->conn) conn = this->conn->sharedStream();
  }
  Result<void> result;
  if (!conn) {
    result = fail("connection not available");
  } else {
    const Sent sent = outbound_.send(*conn, Outbound{.msgType = msgtype::ResendRequest,
                                                     .fields = fmt::format("7={}\x01"
                                                                           "16={}\x01",
                                                                           beginSeqNo, endSeqNo),
                                                     .writeTimeout = timings_.write});
    result = sent.written;
    if (result) {
      bump(counters_.resendRequestsSent);
      logf("[FIX] Sent ResendRequest to {}: SeqNum={}, BeginSeqNo={}, EndSeqNo={}", settings_.Name,
           sent.msgSeqNum, beginSeqNo, endSeqNo);
    }
  }
  if (!result) {
    // Not awaited any more: the next message above the gap asks again.
    WriterLock lock(mu);
    core_.resendFailed(endSeqNo);
  }
  return result;
}

}  // namespace fix
