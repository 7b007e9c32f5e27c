/*
 * Turns a client's FIX messages into quotes, order answers and rejects, and keeps prices moving
 * while anyone needs them. Market data requests are answered from the price feed and may leave a
 * subscription behind. Trading messages are read into plain records, passed to the engine, and its
 * answers built back into FIX messages. The callbacks and the stream thread meet in the
 * subscription list and the list of symbols with resting orders: a change to either can wake the
 * thread, whose ticks feed new prices to the engine and then to subscribers. Exceptions thrown
 * from the inbound callbacks become QuickFIX's refusals to the client.
 */
#include "lp_application.h"

#include <quickfix/Session.h>
#include <quickfix/fix44/MarketDataIncrementalRefresh.h>
#include <quickfix/fix44/MarketDataRequestReject.h>
#include <quickfix/fix44/MarketDataSnapshotFullRefresh.h>

#include <algorithm>
#include <chrono>

#include "lp_log.h"
#include "order_messages.h"

namespace lpsim {
namespace {

// The client's CompID names the session in our log lines.
std::string client(const FIX::SessionID& id) { return id.getTargetCompID().getValue(); }

// Without a data dictionary QuickFIX keeps the request flat, so Symbol is a
// plain (possibly repeated) body field; with one it sits in NoRelatedSym
// entries. Look in both.
void collectSymbols(const FIX::FieldMap& map, std::vector<std::string>& out) {
  // The recursion shares `out`, so a symbol is kept once, in first-seen order, across the body and
  // every group entry: EURUSD, USDJPY, EURUSD gives EURUSD, USDJPY.
  for (FIX::FieldMap::const_iterator f = map.begin(); f != map.end(); ++f)
    if (f->getTag() == FIX::FIELD::Symbol &&
        std::find(out.begin(), out.end(), f->getString()) == out.end())
      out.push_back(f->getString());
  for (FIX::FieldMap::g_const_iterator g = map.g_begin(); g != map.g_end(); ++g)
    for (const FIX::FieldMap* entry : g->second) collectSymbols(*entry, out);
}

// Price and size go in as the quote's own text, so no number formatting can change them on the way
// out. Each call overwrites the three fields, which lets callers reuse one group object for bid
// and offer.
void addEntry(FIX::Group& group, char type, const std::string& px, const std::string& size) {
  group.setField(FIX::MDEntryType(type));
  group.setField(FIX::FIELD::MDEntryPx, px);
  group.setField(FIX::FIELD::MDEntrySize, size);
}

// Sends without letting an exception reach QuickFIX's callbacks, whose
// exception specifications would turn it into a crash.
bool send(FIX::Message& message, const FIX::SessionID& id) {
  // Only an exception is logged here; a plain false from sendToTarget goes back to the caller
  // without a line.
  try {
    return FIX::Session::sendToTarget(message, id);
  } catch (const std::exception& e) {
    lpLog("Message to " + client(id) + " not sent: " + e.what());
    return false;
  }
}

// What the log shows of a session Reject and of a BusinessMessageReject,
// sent or received.
std::string rejectFields(const FIX::Message& m) {
  // Absent fields show as empty text rather than throwing, since a Reject need not carry a
  // RefTagID or a reason.
  return "RefSeqNum=" + fieldOr(m, FIX::FIELD::RefSeqNum, "") +
         ", RefMsgType=" + fieldOr(m, FIX::FIELD::RefMsgType, "") +
         ", RefTagID=" + fieldOr(m, FIX::FIELD::RefTagID, "") +
         ", SessionRejectReason=" + fieldOr(m, FIX::FIELD::SessionRejectReason, "") +
         ", Text=" + fieldOr(m, FIX::FIELD::Text, "");
}

std::string businessRejectFields(const FIX::Message& m) {
  return "RefSeqNum=" + fieldOr(m, FIX::FIELD::RefSeqNum, "") +
         ", RefMsgType=" + fieldOr(m, FIX::FIELD::RefMsgType, "") +
         ", BusinessRejectReason=" + fieldOr(m, FIX::FIELD::BusinessRejectReason, "") +
         ", Text=" + fieldOr(m, FIX::FIELD::Text, "");
}

// Every ID the engine makes carries the second the run began.
std::string runTag() {
  // A run begun in a later second gets a different tag, which keeps its IDs apart from those of
  // earlier runs that clients may still remember.
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

// The engine gets a price for each symbol before an order can arrive. The stream thread starts
// last because it uses the mutexes, lists and engine at once; with a rate of zero or less there is
// no thread and prices stay unstepped.
LpApplication::LpApplication(const Options& options, PriceFeed& feed)
    : options_(options),
      feed_(feed),
      engine_(runTag(), [] { return std::chrono::system_clock::now(); }) {
  for (const SymbolSpec& s : options_.symbols) engine_.onQuote(s.name, feed_.current(s.name));
  if (options_.rate > 0) streamer_ = std::thread([this] { streamLoop(); });
}

LpApplication::~LpApplication() { stop(); }

// Joining waits for a tick in progress, and a tick takes both `tradeMu_` and `mu_`, so the caller
// must hold neither. After the first join the thread is no longer joinable, which makes a second
// call harmless.
void LpApplication::stop() {
  {
    // The flag changes under the lock so that the stream thread cannot test it, miss the
    // notification and then go to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (streamer_.joinable()) streamer_.join();
}

// QuickFIX calls this after fromAdmin has accepted the client's Logon, so onLogonRequest has
// already stored the text. It is copied out under the lock, which is released before anything is
// sent.
void LpApplication::onLogon(const FIX::SessionID& id) {
  std::string info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    info = logonInfo_[id];
  }
  lpLog("Logon " + client(id) + " accepted (" + info + ")");
  // Each configured type goes out as a message with no body fields; QuickFIX fills in the rest of
  // the header when sending.
  for (const std::string& type : options_.afterLogon) {
    FIX::Message message;
    message.getHeader().setField(FIX::MsgType(type));
    if (send(message, id)) lpLog("Sent message type " + type + " to " + client(id));
  }
}

// A null MDReqID means all of the session's subscriptions. Orders are left alone: the engine is
// not told of the logout, and a later fill is still handed to the session.
void LpApplication::onLogout(const FIX::SessionID& id) {
  size_t stopped = unsubscribe(id, nullptr);
  lpLog("Logout " + client(id) + ": session ended, " + std::to_string(stopped) +
        " subscription(s) stopped");
}

// Old quotes would mislead: a resend gap-fills them. Order answers are
// stored and resent like any business message.
void LpApplication::toApp(FIX::Message& message, const FIX::SessionID& id) throw(FIX::DoNotSend) {
  // QuickFIX calls this for first sends and for resends alike; PossDupFlag=Y marks a resend, and
  // an absent flag counts as N.
  const FIX::Header& header = message.getHeader();
  const std::string& type = header.getField(FIX::FIELD::MsgType);
  if (fieldOr(header, FIX::FIELD::PossDupFlag, "N") == "Y") {
    if (type == FIX::MsgType_MarketDataSnapshotFullRefresh ||
        type == FIX::MsgType_MarketDataIncrementalRefresh ||
        type == FIX::MsgType_MarketDataRequestReject)
      throw FIX::DoNotSend();
    // Leaving here also keeps a resent BusinessMessageReject from being logged a second time.
    return;
  }
  // QuickFIX's own answer to a message the application threw back.
  if (type == FIX::MsgType_BusinessMessageReject)
    lpLog("BusinessMessageReject to " + client(id) + ": " + businessRejectFields(message));
}

// TestRequests are QuickFIX's own (a client quiet for 1.2 HeartBtInt); logged
// with their answers so a run shows the client keeping the session alive.
// Rejects are QuickFIX's answer to a malformed message, which the
// application never sees: the log is where a client's developer learns why.
void LpApplication::toAdmin(FIX::Message& message, const FIX::SessionID& id) {
  const std::string& type = message.getHeader().getField(FIX::FIELD::MsgType);
  if (type == FIX::MsgType_TestRequest)
    lpLog("TestRequest to " + client(id) +
          ": TestReqID=" + fieldOr(message, FIX::FIELD::TestReqID, ""));
  else if (type == FIX::MsgType_Reject)
    lpLog("Reject to " + client(id) + ": " + rejectFields(message));
}

// Only a Heartbeat carrying a TestReqID is logged, as that one answers a TestRequest; the periodic
// ones would flood the log. A refused Logon leaves as RejectLogon, one of the exceptions this
// signature allows.
void LpApplication::fromAdmin(const FIX::Message& message, const FIX::SessionID& id) throw(
    FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
  const std::string& type = message.getHeader().getField(FIX::FIELD::MsgType);
  if (type == FIX::MsgType_Logon)
    onLogonRequest(message, id);
  else if (type == FIX::MsgType_Logout)
    lpLog("Logout received from " + client(id) + ": " + fieldOr(message, FIX::FIELD::Text, ""));
  else if (type == FIX::MsgType_Reject)
    lpLog("Reject from " + client(id) + ": " + rejectFields(message));
  else if (type == FIX::MsgType_Heartbeat && message.isSetField(FIX::FIELD::TestReqID))
    lpLog("Heartbeat from " + client(id) +
          ": TestReqID=" + message.getField(FIX::FIELD::TestReqID));
}

// Decides on the interval first and the password second, so a Logon wrong in both is refused for
// its HeartBtInt. The interval is compared as text: with a required value of 30, "30" passes while
// "030" or a missing field does not. A check value of zero or an empty configured password turns
// that check off.
void LpApplication::onLogonRequest(const FIX::Message& logon, const FIX::SessionID& id) {
  const std::string heartBtInt = fieldOr(logon, FIX::FIELD::HeartBtInt, "");
  const std::string user = fieldOr(logon, FIX::FIELD::Username, "");
  std::string refusal;
  if (options_.heartbeatCheck > 0 && heartBtInt != std::to_string(options_.heartbeatCheck))
    refusal = "HeartBtInt must be " + std::to_string(options_.heartbeatCheck);
  else if (!options_.password.empty() &&
           fieldOr(logon, FIX::FIELD::Password, "") != options_.password)
    refusal = logon.isSetField(FIX::FIELD::Password) ? "invalid password" : "password required";
  if (!refusal.empty()) {
    // The log gets the user name and the reason, but not the password that was sent.
    lpLog("Logon rejected for " + client(id) + " (HeartBtInt=" + heartBtInt + ", Username=" + user +
          "): " + refusal);
    throw FIX::RejectLogon(refusal);
  }
  std::string info = "HeartBtInt=" + heartBtInt;
  // This comes after the check, which must see the value the client really sent. A client asking
  // for 30 under a configured 10 is logged as "HeartBtInt=30 (using 10)".
  if (options_.heartbeatInterval > 0) {
    // QuickFIX takes the session's HeartBtInt from this very Logon once the
    // callback returns, and echoes it in its answer. The message object is
    // QuickFIX's own non-const one, handed to us by const reference.
    const_cast<FIX::Message&>(logon).setField(FIX::HeartBtInt(options_.heartbeatInterval));
    info += " (using " + std::to_string(options_.heartbeatInterval) + ")";
  }
  // Stored for onLogon, which runs later and no longer has the message; each new Logon of the
  // session replaces the text.
  std::lock_guard<std::mutex> lock(mu_);
  logonInfo_[id] = info + ", Username=" + user;
}

// Market data is tried first, then trading, and what neither takes ends in UnsupportedMessageType.
// QuickFIX answers that with a BusinessMessageReject, which toApp then logs. An incoming
// BusinessMessageReject is only logged, so that it is not itself answered with another one.
void LpApplication::fromApp(const FIX::Message& message,
                            const FIX::SessionID& id) throw(FIX::FieldNotFound,
                                                            FIX::IncorrectDataFormat,
                                                            FIX::IncorrectTagValue,
                                                            FIX::UnsupportedMessageType) {
  const std::string& type = message.getHeader().getField(FIX::FIELD::MsgType);
  if (type == FIX::MsgType_MarketDataRequest) return onMarketDataRequest(message, id);
  if (onTradingMessage(type, message, id)) return;
  if (type == FIX::MsgType_BusinessMessageReject) {
    lpLog("BusinessMessageReject from " + client(id) + ": " + businessRejectFields(message));
    return;
  }
  lpLog("Unsupported message type " + type + " from " + client(id));
  throw FIX::UnsupportedMessageType();
}

// Every branch reads the message into a record, logs it, asks the engine and delivers the answer,
// all under `tradeMu_`. A price tick therefore cannot slip a fill between the engine's decision
// and the sending of it. The client's CompID is the owner under which the engine is asked.
bool LpApplication::onTradingMessage(const std::string& type, const FIX::Message& message,
                                     const FIX::SessionID& id) {
  const std::string from = " from " + client(id) + ": ";
  const bool possDup = fieldOr(message.getHeader(), FIX::FIELD::PossDupFlag, "N") == "Y";
  const std::string resent = possDup ? ", PossDupFlag=Y" : "";
  std::lock_guard<std::mutex> lock(tradeMu_);
  if (type == FIX::MsgType_NewOrderSingle) {
    const OrderRequest req = readNewOrder(message);
    lpLog("NewOrderSingle" + from + describe(req) + resent);
    deliver(engine_.newOrder(client(id), req), id);
  } else if (type == FIX::MsgType_OrderCancelRequest) {
    const CancelRequest req = readCancel(message);
    lpLog("OrderCancelRequest" + from + describe(req) + resent);
    deliver(engine_.cancel(client(id), req), id);
  } else if (type == FIX::MsgType_OrderCancelReplaceRequest) {
    const OrderRequest req = readReplace(message);
    lpLog("OrderCancelReplaceRequest" + from + describe(req) + resent);
    deliver(engine_.replace(client(id), req), id);
  } else if (type == FIX::MsgType_OrderStatusRequest) {
    const StatusRequest req = readStatus(message);
    lpLog("OrderStatusRequest" + from + describe(req));
    deliver("ExecutionReport", engine_.status(client(id), req), id);
  } else if (type == FIX::MsgType_RequestForPositions) {
    const PositionRequest req = readPositionRequest(message);
    lpLog("RequestForPositions" + from + describe(req));
    // The acknowledgement goes out before the reports it announces; the trade capture branch below
    // keeps the same order.
    const PositionAnswer answer = engine_.positions(client(id), req);
    deliver("RequestForPositionsAck", answer.ack, id);
    for (const PositionReport& r : answer.reports) deliver("PositionReport", r, id);
  } else if (type == FIX::MsgType_TradeCaptureReportRequest) {
    const TradeRequest req = readTradeRequest(message);
    lpLog("TradeCaptureReportRequest" + from + describe(req));
    const TradeAnswer answer = engine_.trades(client(id), req);
    deliver("TradeCaptureReportRequestAck", answer.ack, id);
    for (const TradeReport& r : answer.reports) deliver("TradeCaptureReport", r, id);
  } else if (type == FIX::MsgType_SecurityListRequest) {
    const SecurityRequest req = readSecurityRequest(message);
    lpLog("SecurityListRequest" + from + describe(req));
    // The one request here answered without naming the client: the list does not depend on who
    // asks.
    deliver("SecurityList", engine_.securities(req), id);
  } else {
    // Nothing has reached the engine on this path, so there is no change in resting orders to
    // publish.
    return false;
  }
  // Any of the requests above may have added or removed the last resting order of a symbol, so the
  // list is refreshed once for all of them.
  publishResting();
  return true;
}

// Works for any record type that has a matching buildMessage and describe. The answer is logged
// before the send, so its line appears even if the send then fails, followed by the reason if an
// exception caused it.
template <typename Record>
void LpApplication::deliver(const char* name, const Record& record, const FIX::SessionID& id) {
  FIX::Message message = buildMessage(record);
  lpLog(std::string(name) + " to " + client(id) + ": " + describe(record));
  send(message, id);
}

void LpApplication::deliver(const OrderAnswer& answer, const FIX::SessionID& id) {
  for (const CancelReject& r : answer.rejects) deliver("OrderCancelReject", r, id);
  for (const ExecReport& r : answer.reports) deliver("ExecutionReport", r, id);
}

// An unchanged list returns early without waking the stream thread. When the first order comes to
// rest, the list goes from empty to one symbol and the notification ends the thread's idle wait.
// Taking `mu_` inside `tradeMu_` follows the class's lock order.
void LpApplication::publishResting() {
  std::vector<std::string> symbols = engine_.restingSymbols();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (symbols == resting_) return;
    resting_ = std::move(symbols);
  }
  wake_.notify_all();
}

// The reverse of client(): an owner's CompID is enough to rebuild the session, because all
// sessions share the FIX version and the SenderCompID and have no qualifier.
FIX::SessionID LpApplication::sessionOf(const std::string& client) const {
  return FIX::SessionID(FIX::BeginString_FIX44, options_.senderCompID, client);
}

void LpApplication::onMarketDataRequest(const FIX::Message& request, const FIX::SessionID& id) {
  // A missing MDReqID or SubscriptionRequestType throws FieldNotFound, which
  // QuickFIX answers with a session-level Reject naming the tag.
  const std::string mdReqID = request.getField(FIX::FIELD::MDReqID);
  const std::string type = request.getField(FIX::FIELD::SubscriptionRequestType);
  std::vector<std::string> symbols;
  collectSymbols(request, symbols);
  lpLog("MarketDataRequest from " + client(id) + ": MDReqID=" + mdReqID +
        ", Symbol=" + joinList(symbols) + ", SubscriptionRequestType=" + type);

  // Handled before the symbol checks, since the MDReqID alone picks the subscription. An unknown
  // one is no error and logs 0 stopped.
  if (type == "2") {
    size_t stopped = unsubscribe(id, &mdReqID);
    lpLog("Unsubscribed " + client(id) + " MDReqID=" + mdReqID + ": " + std::to_string(stopped) +
          " subscription(s) stopped");
    return;
  }
  if (type != "0" && type != "1") throw FIX::IncorrectTagValue(FIX::FIELD::SubscriptionRequestType);
  if (symbols.empty()) return reject(id, mdReqID, "no Symbol (55) in request");
  // All symbols are checked before the first snapshot leaves, so one unknown name refuses the
  // whole request and the client never gets part of it.
  for (const std::string& s : symbols)
    if (!feed_.quotes(s)) return reject(id, mdReqID, "unknown symbol: " + s);

  // Snapshots go first, so that under a new MDReqID the client has the full picture before any
  // incremental refresh. Type 0 ends there, and so does type 1 without a stream thread, as nothing
  // would serve the subscription.
  for (const std::string& s : symbols) sendSnapshot(id, mdReqID, s);
  if (type != "1" || options_.rate <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated MDReqID replaces its earlier subscription.
    subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                               [&](const Subscription& sub) {
                                 // Removal and insertion share one lock, so a tick sees the old
                                 // subscription or the new one, not both.
                                 return sub.session == id && sub.mdReqID == mdReqID;
                               }),
                subs_.end());
    subs_.push_back(Subscription{id, mdReqID, symbols});
  }
  wake_.notify_all();
}

// Both callers send the same reason code; the text tells the client which case it was.
void LpApplication::reject(const FIX::SessionID& id, const std::string& mdReqID,
                           const std::string& text) {
  FIX44::MarketDataRequestReject rej{FIX::MDReqID(mdReqID)};
  rej.set(FIX::MDReqRejReason(FIX::MDReqRejReason_UNKNOWN_SYMBOL));
  rej.set(FIX::Text(text));
  send(rej, id);
  lpLog("MarketDataRequestReject to " + client(id) + ": MDReqID=" + mdReqID +
        ", Reason=0, Text=" + text);
}

void LpApplication::sendSnapshot(const FIX::SessionID& id, const std::string& mdReqID,
                                 const std::string& symbol) {
  // Both sides come from this one copy, so bid and ask belong to the same moment even if the
  // stream thread steps the price meanwhile.
  const Quote q = feed_.current(symbol);
  FIX44::MarketDataSnapshotFullRefresh w;
  w.set(FIX::MDReqID(mdReqID));
  w.set(FIX::Symbol(symbol));
  FIX44::MarketDataSnapshotFullRefresh::NoMDEntries entry;
  addEntry(entry, FIX::MDEntryType_BID, q.bid, q.bidSize);
  w.addGroup(entry);
  // addGroup stored a copy of the bid, so the same object can be overwritten with the offer.
  addEntry(entry, FIX::MDEntryType_OFFER, q.ask, q.askSize);
  w.addGroup(entry);
  send(w, id);
  lpLog("MarketDataSnapshot to " + client(id) + ": MDReqID=" + mdReqID + ", " + symbol +
        " Bid=" + q.bid + " Ask=" + q.ask);
}

size_t LpApplication::unsubscribe(const FIX::SessionID& id, const std::string* mdReqID) {
  std::lock_guard<std::mutex> lock(mu_);
  // remove_if moves the kept subscriptions to the front, so the tail length is the count. With
  // three subscriptions of which two match, `gone` points at index 1 and 2 is returned. It must be
  // counted before the erase invalidates the iterators.
  auto gone = std::remove_if(subs_.begin(), subs_.end(), [&](const Subscription& sub) {
    return sub.session == id && (mdReqID == nullptr || sub.mdReqID == *mdReqID);
  });
  size_t stopped = static_cast<size_t>(subs_.end() - gone);
  subs_.erase(gone, subs_.end());
  return stopped;
}

void LpApplication::streamLoop() {
  using Clock = std::chrono::steady_clock;
  // The rate is in ticks per second: 4 gives a period of 250 ms. The thread runs only for a
  // positive rate, so the division is sound.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options_.rate));
  std::unique_lock<std::mutex> lock(mu_);
  Clock::time_point next = Clock::now() + period;
  // Prices move while someone watches them or an order waits on them.
  auto idle = [this] { return subs_.empty() && resting_.empty(); };
  while (!stopping_) {
    if (idle()) {
      // The wait releases `mu_`, letting callbacks change the lists. The schedule restarts
      // afterwards, so the first tick comes a full period after the wake-up.
      wake_.wait(lock, [&] { return stopping_ || !idle(); });
      next = Clock::now() + period;
      continue;
    }
    // The predicate tests only the stop flag, so a new subscription's notification does not cut
    // the period short. At 250 ms a tick due at 1000 sets the next to 1250; if the thread wakes
    // only at 2000, it is set to 2000, giving one immediate tick instead of a run of missed ones.
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
    // After a stall, carry on at the normal pace instead of catching up in a burst.
    next = std::max(next + period, Clock::now());
    // sendTick takes `tradeMu_` and then `mu_` itself; holding `mu_` here would deadlock on the
    // second and break the lock order on the first.
    lock.unlock();
    sendTick();
    lock.lock();
  }
}

// Works on copies of both lists, so no lock on them is held while sending.
void LpApplication::sendTick() {
  std::vector<Subscription> subs;
  std::vector<std::string> resting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    subs = subs_;
    resting = resting_;
  }
  // One step per symbol per tick, however many subscriptions and orders share it.
  std::map<std::string, Quote> quotes;
  for (const Subscription& sub : subs)
    for (const std::string& s : sub.symbols)
      if (quotes.count(s) == 0) quotes[s] = feed_.step(s);
  for (const std::string& s : resting)
    if (quotes.count(s) == 0) quotes[s] = feed_.step(s);
  {
    // The engine takes each new price before the refresh that shows it goes
    // out, so resting orders fill at prices that clients are sent.
    std::lock_guard<std::mutex> lock(tradeMu_);
    for (const auto& q : quotes)
      for (const OwnedReport& r : engine_.onQuote(q.first, q.second))
        deliver("ExecutionReport", r.report, sessionOf(r.owner));
    // Fills may have emptied a symbol's resting orders, in which case it stops ticking unless
    // someone subscribes to it.
    publishResting();
  }

  for (const Subscription& sub : subs) {
    FIX44::MarketDataIncrementalRefresh x;
    x.set(FIX::MDReqID(sub.mdReqID));
    for (const std::string& s : sub.symbols) {
      // Each subscribed symbol was stepped above, so the lookup finds an entry and does not create
      // an empty quote.
      const Quote& q = quotes[s];
      FIX44::MarketDataIncrementalRefresh::NoMDEntries entry;
      entry.set(FIX::MDUpdateAction(FIX::MDUpdateAction_CHANGE));
      entry.setField(FIX::Symbol(s));
      addEntry(entry, FIX::MDEntryType_BID, q.bid, q.bidSize);
      x.addGroup(entry);
      // The update action and symbol set for the bid stay in the reused entry, so the offer
      // carries them too.
      addEntry(entry, FIX::MDEntryType_OFFER, q.ask, q.askSize);
      x.addGroup(entry);
    }
    send(x, sub.session);
  }
}

}  // namespace lpsim
