#include "fix/session/session_reject.h"

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"

namespace fix {

Sent sendSessionReject(GatewayImpl& gw, LPSession& s, Stream& conn, const SessionReject& reject) {
  const std::string_view refSeqNum = reject.refSeqNum.empty() ? "0" : reject.refSeqNum;
  std::string fields = fmt::format("45={}\x01", refSeqNum);
  auto add = [&](std::string_view tag, std::string_view value) {
    if (!value.empty()) fmt::format_to(std::back_inserter(fields), "{}={}\x01", tag, value);
  };
  add(tag::RefTagID, reject.refTagID);
  add(tag::RefMsgType, reject.refMsgType);
  fmt::format_to(std::back_inserter(fields), "373={}\x01", static_cast<int>(reject.reason));
  add(tag::Text, reject.text);
  const Sent sent = gw.sendMessage(s, conn,
                                   Outbound{.msgType = msgtype::Reject,
                                            .fields = std::move(fields),
                                            .writeTimeout = gw.timings().write});
  if (sent.written) {
    logf("[FIX] Sent Reject to {}: SeqNum={}, RefSeqNum={}, Text={}", s.Name, sent.msgSeqNum,
         Escaped{refSeqNum}, reject.text);
  }
  return sent;
}

}  // namespace fix
