// placeholder until the session layer lands
#include "fix/gateway.h"
namespace fix {
void FIXGateway::connectSession(const std::shared_ptr<LPSession>&) {}
// Fails on every call: a returned string, even an empty one, would count as success, so the error
// is what tells a caller that no logon took place.
Result<std::string> FIXGateway::sendLogon(LPSession&) { return fail("not built yet"); }
void FIXGateway::readMessages(const std::shared_ptr<LPSession>&, std::shared_ptr<Stream>,
                              std::string) {}
void FIXGateway::processMessage(LPSession&, const std::shared_ptr<Stream>&, std::string_view) {}
void FIXGateway::heartbeatLoop(const std::shared_ptr<LPSession>&, std::shared_ptr<Stream>) {}
// An empty Result<void> means success, here and in the bodies below that return it, though nothing
// is written to the stream.
Result<void> FIXGateway::sendHeartbeat(LPSession&, Stream&, std::string_view) { return {}; }
Result<void> FIXGateway::validateAndUpdateInSeq(LPSession&, std::string_view) { return {}; }
Result<void> FIXGateway::sendResendRequest(LPSession&, int64_t, int64_t) { return {}; }
void FIXGateway::handleResendRequest(LPSession&, std::string_view) {}
// The bytes come back unchanged, in a string that owns them and so outlives the buffer behind the
// view.
std::string FIXGateway::addPossDupFlag(std::string_view msg) { return std::string(msg); }
Result<void> FIXGateway::sendSequenceReset(LPSession&, Stream&, int64_t, int64_t, bool) {
  return {};
}
void FIXGateway::handleSequenceReset(LPSession&, std::string_view) {}
}  // namespace fix
