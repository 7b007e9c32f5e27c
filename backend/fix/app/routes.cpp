// The application messages the gateway decodes, by MsgType. Each handler
// runs on the reader of the session that received the message, in the
// order received, and puts its records on the shared queues.
#include "fix/app/decoders.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

struct AppRoute {
  std::string_view msgType;
  void (GatewayImpl::*handle)(Batch& batch, LPSession& s, const MessageView& msg);
};

constexpr AppRoute kAppRoutes[] = {
    {msgtype::ExecutionReport, &GatewayImpl::handleExecutionReport},
    {msgtype::MarketDataSnapshotFullRefresh, &GatewayImpl::handleMarketDataSnapshot},
    {msgtype::MarketDataIncrementalRefresh, &GatewayImpl::handleMarketDataIncremental},
    {msgtype::MarketDataRequestReject, &GatewayImpl::handleMarketDataReject},
    {msgtype::OrderCancelReject, &GatewayImpl::handleOrderCancelReject},
    {msgtype::RequestForPositionsAck, &GatewayImpl::handleRequestForPositionsAck},
    {msgtype::PositionReport, &GatewayImpl::handlePositionReport},
    {msgtype::TradeCaptureReportRequestAck, &GatewayImpl::handleTradeCaptureReportAck},
    {msgtype::TradeCaptureReport, &GatewayImpl::handleTradeCaptureReport},
    {msgtype::SecurityList, &GatewayImpl::handleSecurityList},
};

const AppRoute* findAppRoute(std::string_view msgType) {
  for (const AppRoute& r : kAppRoutes) {
    if (r.msgType == msgType) return &r;
  }
  return nullptr;
}

}  // namespace

bool GatewayImpl::handlesApplication(const LPSession& s, std::string_view msgType) const {
  return findAppRoute(msgType) != nullptr || takesRaw(s.settings(), msgType);
}

void GatewayImpl::handleApplication(Batch& batch, LPSession& s, std::string_view msgType,
                                    const MessageView& msg) {
  if (const AppRoute* route = findAppRoute(msgType)) (this->*route->handle)(batch, s, msg);
  if (takesRaw(s.settings(), msgType)) handleRawMessage(batch, s, msg);
}

}  // namespace fix
