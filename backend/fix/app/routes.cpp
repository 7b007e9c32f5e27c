// The application messages the gateway decodes, by MsgType. Each handler
// runs on the reader of the session that received the message, in the
// order received, and puts its records on the shared queues.
#include <span>
#include <vector>

#include "fix/app/decoders.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

struct AppRoute {
  std::string_view msgType;
  void (GatewayImpl::*handle)(Batch& batch, LPSession& s, const MessageView& msg);
  // The tags its decoder reads (a group's count too): the rest of the body
  // is what a session's UnreadFields hands over. A tag missing here is
  // only handed over twice, never lost.
  std::span<const int> reads;
};

// An execution report and a cancel reject feed the order's state as well.
constexpr int kOrderTags[] = {1,  6,  11, 14, 17, 31, 32, 37,  38,  39,
                              40, 41, 44, 54, 55, 58, 59, 102, 150, 151};
constexpr int kQuoteTags[] = {55, 262, 268, 269, 270, 271, 279};
constexpr int kMDRejectTags[] = {58, 262, 281};
constexpr int kPositionTags[] = {1, 55, 58, 702, 704, 705, 710, 727, 728, 729, 730};
constexpr int kTradeTags[] = {1, 11, 17, 31, 32, 37, 54, 55, 58, 60, 75, 552, 568, 748, 749, 750};
constexpr int kSecurityListTags[] = {15, 55, 58, 146, 167, 320, 322, 560};

constexpr AppRoute kAppRoutes[] = {
    {msgtype::ExecutionReport, &GatewayImpl::handleExecutionReport, kOrderTags},
    {msgtype::MarketDataSnapshotFullRefresh, &GatewayImpl::handleMarketDataSnapshot, kQuoteTags},
    {msgtype::MarketDataIncrementalRefresh, &GatewayImpl::handleMarketDataIncremental, kQuoteTags},
    {msgtype::MarketDataRequestReject, &GatewayImpl::handleMarketDataReject, kMDRejectTags},
    {msgtype::OrderCancelReject, &GatewayImpl::handleOrderCancelReject, kOrderTags},
    {msgtype::RequestForPositionsAck, &GatewayImpl::handleRequestForPositionsAck, kPositionTags},
    {msgtype::PositionReport, &GatewayImpl::handlePositionReport, kPositionTags},
    {msgtype::TradeCaptureReportRequestAck, &GatewayImpl::handleTradeCaptureReportAck, kTradeTags},
    {msgtype::TradeCaptureReport, &GatewayImpl::handleTradeCaptureReport, kTradeTags},
    {msgtype::SecurityList, &GatewayImpl::handleSecurityList, kSecurityListTags},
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
  if (const AppRoute* route = findAppRoute(msgType)) {
    if (!s.settings().UnreadFields) {
      (this->*route->handle)(batch, s, msg);
    } else {
      // Kept by the reader's thread: no allocation per message once grown.
      thread_local std::vector<Field> unread;
      unreadFields(msg, route->reads, unread);
      batch.setUnread(&unread);
      (this->*route->handle)(batch, s, msg);
      batch.setUnread(nullptr);
    }
  }
  if (takesRaw(s.settings(), msgType)) handleRawMessage(batch, s, msg);
}

}  // namespace fix
