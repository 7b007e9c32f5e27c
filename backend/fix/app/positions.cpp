// placeholder until the position decoders land
#include "fix/gateway.h"
namespace fix {
void FIXGateway::handlePositionReport(LPSession&, std::string_view) {}
void FIXGateway::handleRequestForPositionsAck(LPSession&, std::string_view) {}
}  // namespace fix
