// The logon handshake on a freshly opened stream.
#include <mutex>

#include "fix/base/log.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/gateway.h"
#include "fix/session/limits.h"
#include "fix/session/logon_answer.h"

namespace fix {

Result<LogonAnswer> readFirstMessage(Stream& conn) {
  std::string data;
  char buf[4096];
  std::vector<std::string_view> parts;
  for (;;) {
    auto n = conn.read(buf);
    if (!n) return fail(n.error());
    data.append(buf, *n);
    splitFIXMessages(data, parts);
    if (!parts.empty() && isCompleteMessage(parts.front())) {
      const std::string_view first = parts.front();
      const size_t end = static_cast<size_t>(first.data() - data.data()) + first.size();
      return LogonAnswer{std::string(first), data.substr(end)};
    }
    if (data.size() > kMaxInboundMessage) {
      return fail("inbound message exceeds {} bytes", kMaxInboundMessage);
    }
  }
}

Result<std::string> FIXGateway::sendLogon(LPSession& s) {
  if (s.ResetSeqNumFlag) {
    resetSequenceNumbers(s);
    logf("[FIX] Sequence numbers reset for {} (ResetSeqNumFlag=Y)", s.ID);
  }
  int64_t msgSeqNum;
  std::shared_ptr<Stream> conn;
  {
    std::unique_lock lock(mu);
    msgSeqNum = getNextOutSeqNum(s);
    conn = s.conn;
  }
  if (!conn) return fail("failed to send logon: connection not available");

  std::string body = fmt::format(
      "35=A\x01" "49={}\x01" "56={}\x01" "34={}\x01" "52={}\x01" "98=0\x01" "108=30\x01",
      s.SenderCompID, s.TargetCompID, msgSeqNum, sendingTimeNow());
  if (!s.Username.empty()) body += fmt::format("553={}\x01", s.Username);
  if (!s.Password.empty()) body += fmt::format("554={}\x01", s.Password);
  const std::string fullMsg = buildMessage(s.BeginString, body);
  storeMessage(s, msgSeqNum, fullMsg);
  logf("[FIX] Sending Logon to {}: SenderCompID={}, TargetCompID={}, User={}, SeqNum={}, "
       "ResetSeqNum={}",
       s.Name, s.SenderCompID, s.TargetCompID, s.Username, msgSeqNum, s.ResetSeqNumFlag);

  conn->setWriteDeadline(deadlineIn(timings_.logonWrite));
  if (auto w = conn->write(fullMsg); !w) return fail("failed to send logon: {}", w.error());

  conn->setReadDeadline(deadlineIn(timings_.logonRead));
  auto answer = readFirstMessage(*conn);
  if (!answer) return fail("failed to read logon response: {}", answer.error());
  const std::string& response = answer->message;
  logReceived(s, response);

  if (auto v = validateAndUpdateInSeq(s, response); !v) logf("[FIX] Warning: {}", v.error());

  if (containsTag(response, "35", "A")) {
    if (containsTag(response, "141", "Y")) {
      logf("[FIX] Counterparty also reset sequence numbers");
      std::unique_lock lock(mu);
      s.InSeqNum = 1;
    }
    return std::move(answer->rest);
  }
  if (containsTag(response, "35", "5")) return fail("received Logout: {}", extractTag(response, "58"));
  if (containsTag(response, "35", "3")) return fail("received Reject: {}", extractTag(response, "58"));
  return fail("unexpected response type: {}", extractTag(response, "35"));
}

}  // namespace fix
