// The steps every outgoing application request shares: its arguments
// checked, its session checked, its ID made, and the send.
#include "fix/app/requests.h"

#include <atomic>
#include <chrono>
#include <cmath>

#include "fix/base/fail.h"
#include "fix/codec/field_list.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"
#include "fix/session/message_store.h"

namespace fix {

Result<void> checkFieldText(std::string_view what, std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '=') {
      return fail("invalid {}: {} (SOH, '=' and control bytes are not allowed)", what,
                  Escaped{value});
    }
  }
  return {};
}

Result<void> checkSymbol(std::string_view symbol) {
  if (symbol.empty()) return fail("invalid symbol: empty");
  return checkFieldText("symbol", symbol);
}

Result<void> checkPositive(std::string_view what, double value) {
  if (!std::isfinite(value)) return fail("{} must be finite: {}", what, value);
  if (value <= 0) return fail("{} must be positive: {}", what, value);
  return {};
}

Result<GatewayImpl::Sendable> GatewayImpl::sendableSession(const std::string& sessionID) {
  // Looked up in place: no count of the session's owners to raise and
  // lower on every order.
  const auto it = sessions.find(sessionID);
  if (it == sessions.end()) return fail("session not found: {}", sessionID);
  LPSession* s = it->second.get();
  auto stream = s->loggedInStream();
  if (!stream) return fail(stream.error());
  return Sendable{s, std::move(*stream)};
}

Result<int64_t> GatewayImpl::sendRequest(LPSession& s, Stream& conn, std::string_view msgType,
                                         std::string fields, std::string_view what,
                                         const ExtraFields& extra, SendPacing pacing) {
  if (!pacing.passed) {
    if (auto room = s.throttle().take(pacing.wait); !room) return fail(room.error());
  }
  if (!extra.inFields) {
    appendFields(fields, extra.session);
    appendFields(fields, extra.call);
  }
  const Sent sent =
      s.outbound().send(conn, Outbound{.msgType = msgType,
                                       .fields = std::move(fields),
                                       .secretTags = secretTags(extra.session, extra.call),
                                       .writeTimeout = timings_.write});
  if (!sent.written) {
    return fail(sent.written.error().wrap(fmt::format("failed to send {}: {{}}", what)));
  }
  return sent.msgSeqNum;
}

Result<int64_t> GatewayImpl::SendMessage(const std::string& sessionID, const std::string& msgType,
                                         const std::vector<Field>& fields) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  // Letters and digits, as every MsgType FIX defines and a venue's own
  // ("U7", "AE") are written: anything else could end or split the field.
  if (!isPlainMsgType(msgType))
    return fail("invalid MsgType: {} (1 to 16 letters and digits)", Escaped{msgType});
  // Ours to send: a Logon, Heartbeat or sequence message sent by hand would
  // break the session's own.
  if (isSessionLevel(msgType)) return fail("session MsgType not allowed: {}", msgType);
  if (auto ok = checkFields(fields, FieldsOn::kOther); !ok) return fail(ok.error());
  auto seqNum =
      sendRequest(s, *target->conn, msgType, std::string(), fmt::format("message {}", msgType),
                  {.session = s.settings().Fields.Message, .call = fields});
  if (!seqNum) return fail(seqNum.error());
  // The fields' values stay out of the log: some may be secrets.
  logf("[FIX] Sent message {} to {}: Fields={}, SeqNum={}", msgType, s.name(),
       s.settings().Fields.Message.size() + fields.size(), *seqNum);
  return *seqNum;
}

// Unique across restarts: a gateway's stamp is the millisecond it was built
// (never one an earlier gateway of the process had), and a later run of the
// program starts in a later millisecond than any earlier run did, so no two
// gateways share a stamp unless the clock is set back past the start of an
// earlier run. The counter then tells a gateway's own IDs apart.
std::string GatewayImpl::requestIDStamp() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load();
  int64_t stamp;
  do {
    stamp = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, stamp));
  std::string base36;
  for (auto v = static_cast<uint64_t>(stamp); v > 0 || base36.empty(); v /= 36) {
    base36.insert(base36.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
  }
  return base36;
}

std::string GatewayImpl::newRequestID(const LPSession& s, std::string_view prefix) {
  return fmt::format("{}{}-{}-{}", prefix, s.id(), idStamp_, ++idCounter_);
}

}  // namespace fix
