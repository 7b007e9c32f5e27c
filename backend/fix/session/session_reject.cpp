/*
 * Turns the refusal of an inbound message into the fields of a session Reject or a
 * BusinessMessageReject and sends them on the session's outbound path. Both senders build only the
 * body, as tag=value pairs each ended by \x01; the message's own number comes back from the send
 * in Sent, and the log line quotes it. What the core decided arrives through refuse(), while an
 * unsupported type is answered straight from the parsed message.
 */
#include "fix/session/session_reject.h"

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/message_view.h"
#include "fix/codec/tags.h"

namespace fix {

namespace {

Sent sendSessionReject(LPSession& s, Stream& conn, const SessionCore::Reject& reject) {
  const std::string_view refSeqNum =
      reject.refSeqNum.empty() ? std::string_view("0") : std::string_view(reject.refSeqNum);
  std::string fields = fmt::format("45={}\x01", refSeqNum);
  // Leaves out a field with no value, since FIX does not allow an empty one. Fields 45 and 373
  // bypass it because the Reject always carries them.
  auto add = [&](std::string_view tag, std::string_view value) {
    if (!value.empty()) fmt::format_to(std::back_inserter(fields), "{}={}\x01", tag, value);
  };
  add(tag::RefTagID, reject.refTagID);
  add(tag::RefMsgType, reject.refMsgType);
  fmt::format_to(std::back_inserter(fields), "373={}\x01", static_cast<int>(reject.reason));
  add(tag::Text, reject.text);
  const Sent sent = s.outbound().send(conn, Outbound{.msgType = msgtype::Reject,
                                                     .fields = std::move(fields),
                                                     .writeTimeout = s.timings().write});
  if (sent.written) {
    logf("[FIX] Sent Reject to {}: SeqNum={}, RefSeqNum={}, Text={}", s.name(), sent.msgSeqNum,
         Escaped{refSeqNum}, reject.text);
  }
  return sent;
}

}  // namespace

// The line is logged before the send, so the reason is on record even when the write fails. The
// send's result is dropped: a caller does not learn from here whether the Reject went out.
void refuse(LPSession& s, Stream& conn, const SessionCore::Refusal& refusal) {
  logf("{}", refusal.line);
  if (refusal.reject) (void)sendSessionReject(s, conn, *refusal.reject);
}

Sent sendUnsupportedTypeReject(LPSession& s, Stream& conn, const MessageView& msg) {
  // The fields that identify a request or report of the types FIX defines,
  // the ones a counterparty is likeliest to send first.
  static constexpr std::string_view kRefIDTags[] = {"11",  "262", "131", "320", "568", "710",
                                                    "117", "66",  "70",  "335", "923", "584"};
  const std::string_view refSeqNum = msg.get(tag::MsgSeqNum);
  const std::string_view refMsgType = msg.get(tag::MsgType);
  constexpr std::string_view kText = "Unsupported Message Type";
  std::string fields = fmt::format(
      "45={}\x01"
      "372={}\x01",
      refSeqNum, refMsgType);
  // The order of the table decides, not the order of fields in the message, and the first ID found
  // ends the search: a message with 320=B and 262=A gives BusinessRejectRefID A. With none of them
  // the field is left out.
  for (std::string_view t : kRefIDTags) {
    if (const std::string_view id = msg.get(t); !id.empty()) {
      fmt::format_to(std::back_inserter(fields), "{}={}\x01", tag::BusinessRejectRefID, id);
      break;
    }
  }
  fmt::format_to(std::back_inserter(fields), "{}=3\x01{}={}\x01", tag::BusinessRejectReason,
                 tag::Text, kText);
  const Sent sent = s.outbound().send(conn, Outbound{.msgType = msgtype::BusinessMessageReject,
                                                     .fields = std::move(fields),
                                                     .writeTimeout = s.timings().write});
  if (sent.written) {
    logf(
        "[FIX] Sent BusinessMessageReject to {}: SeqNum={}, RefSeqNum={}, RefMsgType={}, "
        "Text={}",
        s.name(), sent.msgSeqNum, Escaped{refSeqNum}, Escaped{refMsgType}, kText);
  }
  return sent;
}

}  // namespace fix
