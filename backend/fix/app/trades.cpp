// placeholder until the trade capture decoders land
#include "fix/gateway.h"
namespace fix {
void FIXGateway::handleTradeCaptureReport(LPSession&, std::string_view) {}
void FIXGateway::handleTradeCaptureReportAck(LPSession&, std::string_view) {}
}  // namespace fix
