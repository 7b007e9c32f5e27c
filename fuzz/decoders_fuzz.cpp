// Every handler of an inbound message, on the view of the input as one
// message (parsed once, as the reader does), against a session with no
// stream. Each run starts from the same sequence numbers
// and ends with every queue empty, so runs do not depend on each other.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/codec/message_view.h"
#include "fix/codec/tags.h"
#include "fuzz_gateway.h"

namespace {

template <typename Queue>
void drain(Queue& q) {
  while (q.tryTake()) {
  }
}

// Takes the quotes the market data decoders put out and checks that the
// last one of each symbol is what the quote cache now holds.
void checkQuotesAgainstCache(fix::GatewayImpl& gw) {
  std::map<std::string, fix::MarketData> last;
  while (auto md = gw.GetMarketData().tryTake()) last.insert_or_assign(md->Symbol, std::move(*md));
  for (const auto& [symbol, md] : last) {
    const auto cached = gw.CachedQuote(symbol);
    if (!cached || !cached->MDReqID.empty() || cached->Bid != md.Bid || cached->Ask != md.Ask ||
        cached->BidSize != md.BidSize || cached->AskSize != md.AskSize ||
        cached->SessionID != md.SessionID || cached->Timestamp != md.Timestamp) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fix::GatewayImpl& gw = *fuzz::fuzzGateway().gw;
  fix::Batch& direct = fuzz::fuzzGateway().direct;
  fix::LPSession& s = *gw.session("RUZU2");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static fix::MessageView msg;  // reused, as the reader's is
  msg.parse(bytes);

  // Nothing else touches the counters: the resend requests after a gap
  // find no stream and fail at once.
  s.setInSeqNumForTest(1);
  s.setOutSeqNumForTest(1);

  gw.handleMarketDataSnapshot(direct, s, msg);
  checkQuotesAgainstCache(gw);
  gw.handleMarketDataIncremental(direct, s, msg);
  checkQuotesAgainstCache(gw);
  gw.handleMarketDataReject(direct, s, msg);
  gw.handleExecutionReport(direct, s, msg);
  drain(gw.GetExecReports());  // its put waits while the queue is full
  gw.handleOrderCancelReject(direct, s, msg);
  gw.handlePositionReport(direct, s, msg);
  gw.handleRequestForPositionsAck(direct, s, msg);
  gw.handleTradeCaptureReport(direct, s, msg);
  gw.handleTradeCaptureReportAck(direct, s, msg);
  gw.handleSecurityList(direct, s, msg);
  s.handleSequenceReset(nullptr, msg);
  (void)s.checkInSeq(direct, msg, msg.get(fix::tag::MsgType));
  s.handleResendRequest(msg);

  // A resent copy of a sound message must be sound too.
  const std::string copy = fix::OutboundPath::addPossDupFlag(bytes);
  if (fix::validateMessage(bytes) && !fix::validateMessage(copy)) std::abort();

  drain(gw.GetMarketDataRejects());
  drain(gw.GetPositions());
  drain(gw.GetTrades());
  drain(gw.GetOrderStatuses());
  drain(gw.GetSecurityLists());
  return 0;
}
