// placeholder until the execution report decoders land
#include "fix/gateway.h"
namespace fix {
void FIXGateway::handleExecutionReport(LPSession&, std::string_view) {}
void FIXGateway::handleOrderCancelReject(LPSession&, std::string_view) {}
}  // namespace fix
