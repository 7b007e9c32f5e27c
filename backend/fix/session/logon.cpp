// The logon handshake on a freshly opened stream.
#include "fix/base/log.h"
#include "fix/codec/field_list.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/session/header_check.h"
#include "fix/session/limits.h"
#include "fix/session/logon_answer.h"
#include "fix/session/session.h"
#include "fix/session/session_reject.h"

namespace fix {

Result<LogonAnswer> readFirstMessage(Stream& conn, std::string carried) {
  std::string data = std::move(carried);
  char buf[4096];
  std::vector<std::string_view> parts;
  for (;;) {
    splitFIXMessages(data, parts);
    if (!parts.empty() && isCompleteMessage(parts.front())) {
      const std::string_view first = parts.front();
      const size_t end = static_cast<size_t>(first.data() - data.data()) + first.size();
      return LogonAnswer{std::string(first), data.substr(end)};
    }
    if (data.size() > kMaxInboundMessage) {
      return fail("inbound message exceeds {} bytes", kMaxInboundMessage);
    }
    auto n = conn.read(buf);
    if (!n) return fail(n.error());
    data.append(buf, *n);
  }
}

namespace {

// The first answer that is not garbled, each one read logged. A garbled
// answer counts as never received, as on the reader: the logon waits on for
// a good one until the read deadline.
Result<LogonAnswer> readValidAnswer(Batch& batch, const LPSession& s, Stream& conn) {
  std::string carried;
  for (;;) {
    auto answer = readFirstMessage(conn, std::move(carried));
    if (!answer) return answer;
    s.logReceived(batch, answer->message);
    if (s.validReceived(batch, answer->message)) return answer;
    carried = std::move(answer->rest);
  }
}

}  // namespace

Failure LPSession::endLogon(Stream& conn, const std::string& text) {
  const Sent sent = outbound_.send(conn, logoutMessage(text));
  logLogoutSent(sent.msgSeqNum, text);
  return fail(Error(text));
}

Result<std::string> LPSession::sendLogon() {
  const bool scheduledReset = resetBeforeLogon();
  if (settings_.ResetSeqNumFlag) {
    resetSequenceNumbers();
    logf("[FIX] Sequence numbers reset for {} (ResetSeqNumFlag=Y)", settings_.ID);
  }
  std::shared_ptr<Stream> conn;
  {
    ReaderLock lock(mu);
    if (this->conn) conn = this->conn->sharedStream();
  }
  if (!conn) return fail("failed to send logon: connection not available");

  Outbound logon{.msgType = msgtype::Logon,
                 .fields = fmt::format("98=0\x01"
                                       "108={}\x01",
                                       settings_.HeartBtInt.count()),
                 .writeTimeout = timings_.logonWrite};
  // A standard acceptor that still holds numbers from an earlier session
  // takes a Logon numbered 1 only with ResetSeqNumFlag.
  if (settings_.ResetSeqNumFlag || scheduledReset) logon.fields += "141=Y\x01";
  if (!settings_.Username.empty()) logon.fields += fmt::format("553={}\x01", settings_.Username);
  if (!settings_.Password.empty()) logon.fields += fmt::format("554={}\x01", settings_.Password);
  // The venue's own Logon fields last; their secrets masked in the history.
  appendFields(logon.fields, settings_.Fields.Logon);
  logon.secretTags = secretTags(settings_.Fields.Logon, {});
  logon.beforeWrite = [&](int64_t msgSeqNum) {
    logf(
        "[FIX] Sending Logon to {}: SenderCompID={}, TargetCompID={}, User={}, SeqNum={}, "
        "ResetSeqNum={}",
        settings_.Name, settings_.SenderCompID, settings_.TargetCompID, settings_.Username,
        msgSeqNum, settings_.ResetSeqNumFlag || scheduledReset);
  };
  if (Sent sent = outbound_.send(*conn, logon); !sent.written) {
    return fail(sent.written.error().wrap("failed to send logon: {}"));
  }

  {
    // The answer is awaited until the core's deadline for it.
    WriterLock lock(mu);
    conn->setReadDeadline(core_.logonSent(std::chrono::steady_clock::now(), timings_.logonRead));
  }
  Batch direct(Batch::kImmediate);  // the connect task logs as it goes
  auto answer = readValidAnswer(direct, *this, *conn);
  if (!answer) return fail("failed to read logon response: {}", answer.error());
  const MessageView response(answer->message);
  counters_.countReceived(response.get(tag::MsgType));
  // The header and CompID rules hold for the answer too, and any breach
  // fails the logon.
  if (auto refusal = SessionCore::refusal(
          response,
          SessionCore::RefusalRules{.name = settings_.Name,
                                    .senderCompID = settings_.SenderCompID,
                                    .targetCompID = settings_.TargetCompID,
                                    .header = HeaderRules{.beginString = BeginString,
                                                          .maxLatency = settings_.MaxLatency,
                                                          .now = std::chrono::system_clock::now()},
                                    .logonAnswer = true})) {
    refuse(*this, *conn, *refusal);
    return endLogon(*conn, refusal->logoutText.value_or(""));
  }

  const bool isLogon = response.contains(tag::MsgType, msgtype::Logon);
  const bool peerReset = isLogon && response.contains(tag::ResetSeqNumFlag, "Y");
  {
    WriterLock lock(mu);
    // A new connection: nothing is held or awaited from the last one. A
    // counterparty that resets numbers its answer 1. Ours, when we asked
    // for it, has been noted already.
    if (auto abandoned =
            core_.logonAnswered(peerReset, settings_.ResetSeqNumFlag || scheduledReset)) {
      noteAbandoned(*abandoned);
    }
  }
  // A counterparty that resets numbers its answer 1, whatever MsgSeqNum it
  // carries: the numbers below it were reset away, so no gap opens and
  // nothing is asked for (loggedOn counts it as 1). Any other answer goes
  // through the sequence rules.
  std::optional<SessionCore::Decision> decision;
  if (!peerReset) {
    auto check = checkInSeq(direct, response, response.get(tag::MsgType));
    if (check) {
      decision = *check;
    } else {
      logf("[FIX] Warning: {}", check.error());
    }
  } else if (auto number = msgSeqNumOf(response); !number) {
    logf("[FIX] Warning: {}", number.error());
  }

  using Kind = SessionCore::LogonOutcome::Kind;
  SessionCore::LogonOutcome outcome;
  {
    WriterLock lock(mu);
    outcome = core_.logonAnswer(response.get(tag::MsgType), response.get(tag::Text), decision);
  }
  if (outcome.kind == Kind::kLogout) return endLogon(*conn, outcome.text);
  if (outcome.kind == Kind::kFailed) return fail(Error(outcome.text));
  WriterLock lock(mu);
  if (peerReset) {
    logf("[FIX] Counterparty also reset sequence numbers");
  }
  (void)core_.loggedOn(peerReset);
  (void)saveSequenceNumbers();
  return std::move(answer->rest);
}

}  // namespace fix
