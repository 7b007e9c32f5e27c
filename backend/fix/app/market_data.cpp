// placeholder until the market data decoders land
#include "fix/gateway.h"
namespace fix {
Result<std::string> FIXGateway::SubscribeMarketData(const std::string&, const std::string&) {
  return fail("not built yet");
}
void FIXGateway::handleMarketDataSnapshot(LPSession&, std::string_view) {}
void FIXGateway::handleMarketDataIncremental(LPSession&, std::string_view) {}
void FIXGateway::handleMarketDataReject(LPSession&, std::string_view) {}
}  // namespace fix
