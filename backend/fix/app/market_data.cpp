// Market data: the MarketDataRequests that subscribe a symbol and end the
// subscription, and the
// decoders of full refreshes (W), incremental refreshes (X) and rejects (Y).
// Quotes go to the quote cache and the marketData queue; rejects to mdRejects.
#include <fmt/compile.h>

#include <chrono>
#include <span>
#include <vector>

#include "fix/app/decoders.h"
#include "fix/app/requests.h"
#include "fix/codec/field_list.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// MDEntryType (269) values that carry a side of the quote.
constexpr std::string_view kBid = "0";
constexpr std::string_view kOffer = "1";
// MDUpdateAction (279) of an entry to delete.
constexpr std::string_view kDelete = "2";
// SubscriptionRequestType (263): snapshot plus updates, and its end.
constexpr char kSubscribe = '1';
constexpr char kUnsubscribe = '2';

// The fields of a MarketDataRequest after the header: top of book, bid and
// offer, for one symbol, then the venue fields and the extra ones as the
// session's and the call's lists make them. An unsubscribe repeats the
// subscription's.
std::string marketDataRequestFields(std::string_view mdReqID, char subscriptionRequestType,
                                    std::string_view symbol, std::span<const Field> session,
                                    std::span<const Field> call) {
  std::string fields = fmt::format(
      "262={}\x01"
      "263={}\x01"
      "264=0\x01"
      "267=2\x01"
      "269=0\x01"
      "269=1\x01"
      "146=1\x01"
      "55={}\x01"
      "460=4\x01",
      mdReqID, subscriptionRequestType, symbol);
  fields += marketDataVenueFields(session, call);
  return fields;
}

}  // namespace

MarketData decodeMarketDataSnapshot(const MessageView& msg) {
  // One walk over the fields; an unreadable value stores 0. The record is
  // built once at the end, its strings straight from the views.
  std::string_view symbol, mdReqID, entryType;
  bool haveSymbol = false, haveMDReqID = false;
  double bid = 0, ask = 0, bidSize = 0, askSize = 0;
  for (const MessageView::Field& f : msg.fields()) {
    switch (f.tag) {
      case tag::number(tag::MDEntryType):
        entryType = msg.value(f);
        break;
      case tag::number(tag::MDEntryPx):
      case tag::number(tag::MDEntrySize): {
        const bool price = f.tag == tag::number(tag::MDEntryPx);
        double value = 0;
        scanFloatInto(msg.value(f), value);
        if (entryType == kBid) {
          (price ? bid : bidSize) = value;
        } else if (entryType == kOffer) {
          (price ? ask : askSize) = value;
        }
        break;
      }
      case tag::number(tag::Symbol):
        if (!haveSymbol) symbol = msg.value(f);
        haveSymbol = true;
        break;
      case tag::number(tag::MDReqID):
        if (!haveMDReqID) mdReqID = msg.value(f);
        haveMDReqID = true;
        break;
      default:
        break;
    }
  }
  return MarketData{.Symbol = std::string(symbol),
                    .Bid = bid,
                    .Ask = ask,
                    .BidSize = bidSize,
                    .AskSize = askSize,
                    .MDReqID = std::string(mdReqID)};
}

MarketDataReject decodeMarketDataReject(const MessageView& msg) {
  MarketDataReject rej;
  rej.MDReqID = std::string(msg.get(tag::MDReqID));
  rej.Reason = std::string(msg.get(tag::MDReqRejReason));
  rej.Text = std::string(msg.get(tag::Text));
  return rej;
}

Result<std::string> GatewayImpl::SubscribeMarketData(const std::string& sessionID,
                                                     const std::string& symbol,
                                                     const RequestOptions& options) {
  return subscribeMarketData(sessionID, symbol, options, std::nullopt);
}

Result<std::string> GatewayImpl::subscribeMarketData(
    const std::string& sessionID, const std::string& symbol, const RequestOptions& options,
    std::optional<std::chrono::milliseconds> throttleWait) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  // An empty symbol is sent as it is; one holding SOH or '=' would add
  // fields of the caller's choosing.
  if (auto ok = checkFieldText("symbol", symbol); !ok) return fail(ok.error());
  if (auto ok = checkFields(options.Fields, FieldsOn::kMarketData); !ok) return fail(ok.error());
  const std::span<const Field> own = s.settings().Fields.MarketData;
  // Room under the throttle before the subscription is noted: a refused one
  // leaves nothing for a reconnect to send.
  if (auto room = s.throttle().take(throttleWait); !room) return fail(room.error());

  const auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string mdReqID = fmt::format("MD_{}_{}", symbol, nowNs);
  subscriptions_.add(mdReqID, symbol);
  s.noteMarketDataRequest(symbol, mdReqID);  // what a reconnect of this session sends again
  {
    MutexLock lock(callFieldsMu_);
    auto key = std::make_pair(s.id(), symbol);
    if (options.Fields.empty()) {
      callFields_.erase(key);
    } else {
      callFields_[std::move(key)] = options.Fields;
    }
  }

  auto seqNum =
      sendRequest(s, *target->conn, msgtype::MarketDataRequest,
                  marketDataRequestFields(mdReqID, kSubscribe, symbol, own, options.Fields),
                  "market data request", {.session = own, .call = options.Fields, .inFields = true},
                  kThrottlePassed);
  if (!seqNum) return fail(seqNum.error());
  logf("[FIX] Sent MarketDataRequest to {}: MDReqID={}, Symbol={}, SeqNum={}", s.name(), mdReqID,
       symbol, *seqNum);
  return mdReqID;
}

Result<void> GatewayImpl::UnsubscribeMarketData(const std::string& sessionID,
                                                const std::string& symbol,
                                                const RequestOptions& options) {
  auto target = sendableSession(sessionID);
  if (!target) return fail(target.error());
  LPSession& s = *target->s;
  if (auto ok = checkFieldText("symbol", symbol); !ok) return fail(ok.error());
  if (auto ok = checkFields(options.Fields, FieldsOn::kMarketData); !ok) return fail(ok.error());
  const std::span<const Field> own = s.settings().Fields.MarketData;
  // Forgotten before the request goes out: a reconnect does not send it
  // again, and a second call for the symbol finds nothing to end.
  const std::string mdReqID = s.forgetMarketDataRequest(
      symbol, [&](const std::string& id) { return subscriptions_.end(id, symbol); });
  if (mdReqID.empty()) return fail("not subscribed: {}", symbol);
  {
    MutexLock lock(callFieldsMu_);
    callFields_.erase(std::make_pair(s.id(), symbol));
  }
  auto seqNum = sendRequest(
      s, *target->conn, msgtype::MarketDataRequest,
      marketDataRequestFields(mdReqID, kUnsubscribe, symbol, own, options.Fields),
      "market data request", {.session = own, .call = options.Fields, .inFields = true});
  if (!seqNum) return fail(seqNum.error());
  logf(
      "[FIX] Sent MarketDataRequest to {}: MDReqID={}, Symbol={}, SubscriptionRequestType=2, "
      "SeqNum={}",
      s.name(), mdReqID, symbol, *seqNum);
  return {};
}

std::vector<Field> GatewayImpl::subscriptionFields(const std::string& sessionID,
                                                   const std::string& symbol) {
  MutexLock lock(callFieldsMu_);
  auto it = callFields_.find(std::make_pair(sessionID, symbol));
  return it == callFields_.end() ? std::vector<Field>() : it->second;
}

void GatewayImpl::handleMarketDataSnapshot(Batch& batch, LPSession& s, const MessageView& msg) {
  MarketData md = decodeMarketDataSnapshot(msg);
  md.SessionID = s.id();
  md.Timestamp = batch.wallNow();
  batch.stamp(md);  // the cached copy carries its message too

  // A full refresh replaces the cached quote whole: a side it lacks becomes 0.
  quotes_.store(md);

  {
    // Compiled: this line is written for every full refresh.
    fmt::memory_buffer line;
    fmt::format_to(fmt::appender(line), FMT_COMPILE("[FIX] MarketData from {}: {} Bid={} Ask={}"),
                   s.name(), Escaped{md.Symbol}, Fixed5{md.Bid}, Fixed5{md.Ask});
    batch.log(std::string_view(line.data(), line.size()));
  }
  if (!batch.tryPut(marketData, std::move(md))) {
    batch.logf("[FIX] MarketData channel full, dropping quote for {}",
               Escaped{msg.get(tag::Symbol)});
    countDrop(batch, s, s.drops().marketData, "marketData");
  }
}

void GatewayImpl::handleMarketDataIncremental(Batch& batch, LPSession& s, const MessageView& msg) {
  MarketData stamp;
  stamp.SessionID = s.id();
  stamp.Timestamp = batch.wallNow();
  batch.stamp(stamp);
  // The applied entries are gathered first, so that the cache takes the
  // message's quotes once, after all of them: a reader of the cache never
  // sees the new bid with the old offer. Kept per thread: no allocation
  // per message.
  thread_local std::vector<QuoteCache::Entry> entries;
  entries.clear();
  forEachIncrementalEntry(msg, [&](const IncrementalEntry& e) {
    if (e.symbol.empty() || e.price <= 0 || e.action == kDelete) return;
    entries.push_back(
        {.symbol = e.symbol, .entryType = e.entryType, .price = e.price, .size = e.size});
  });
  quotes_.mergeEntries(entries, stamp);
  // One record per applied entry, each as the entries before it left the
  // quote.
  for (const QuoteCache::Entry& e : entries) {
    MarketData md{.Symbol = std::string(e.symbol),
                  .Bid = e.bid,
                  .Ask = e.ask,
                  .BidSize = e.bidSize,
                  .AskSize = e.askSize,
                  .SessionID = stamp.SessionID,
                  .Timestamp = stamp.Timestamp};
    // A full queue drops the quote: counted, with no line per quote.
    if (!batch.tryPut(marketData, std::move(md))) {
      countDrop(batch, s, s.drops().marketData, "marketData");
    }
  }
  entries.clear();
}

void GatewayImpl::handleMarketDataReject(Batch& batch, LPSession& s, const MessageView& msg) {
  MarketDataReject rej = decodeMarketDataReject(msg);
  rej.SessionID = s.id();
  batch.logf("[FIX] MarketDataReject from {}: MDReqID={}, Reason={}, Text={}", s.name(),
             Escaped{rej.MDReqID}, Escaped{rej.Reason}, Escaped{rej.Text});
  subscriptions_.forget(rej.MDReqID);
  // A full queue drops the reject: counted, with no line per reject.
  if (!batch.tryPut(mdRejects, std::move(rej)))
    countDrop(batch, s, s.drops().mdRejects, "mdRejects");
}

}  // namespace fix
