// The simulator's order book: a small matching engine against its own quotes.
// It takes orders and requests as a client sent them (texts, checked here) and
// answers with the records that the FIX side turns into messages. Orders fill
// whole at the touch: a market order at once, a limit order when the quote
// reaches its price, on arrival or on a later quote; until then it rests and
// can be replaced or canceled. A stop (OrdType 3) or stop-limit (4) rests
// untriggered until the side of the quote it would trade against reaches its
// StopPx (the ask at or above it for a buy, the bid at or below it for a
// sell): the engine has no trades of others, so its own quotes are the only
// prices that move. Triggered, it is reported (150=L) and then works as a
// market or limit order. A good-till-date order (59=6) expires (150=C) at the
// first quote after its ExpireTime, or after the end of its ExpireDate (UTC). Every order, fill and
// ID is kept in memory for the run, per client session ("owner"): a session sees only its own
// orders.
//
// Not thread-safe: the caller serialises every call. No QuickFIX and no I/O
// here, so the engine is tested on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "price_feed.h"

namespace lpsim {

// Fields of an order the engine does not act on but echoes in its reports,
// as tag and text, in the order received (ExpireTime, MinQty, ExecInst,
// ExDestination, Currency, SecurityID, HandlInst, ...).
using EchoedFields = std::vector<std::pair<int, std::string>>;

// A NewOrderSingle, or the new terms of an OrderCancelReplaceRequest.
struct OrderRequest {
  std::string clOrdID;
  std::string origClOrdID;  // replace only
  std::string account, symbol, side, orderQty, ordType, price, timeInForce;
  std::string stopPx;
  std::string expireTime, expireDate;
  EchoedFields echoed;
};

struct CancelRequest {
  std::string clOrdID, origClOrdID, symbol, side;
};

struct StatusRequest {
  std::string clOrdID, orderID, symbol, side;
};

struct PositionRequest {
  std::string posReqID, posReqType, account, accountType, clearingBusinessDate;
};

struct TradeRequest {
  std::string tradeRequestID, tradeRequestType, subscriptionRequestType;
};

struct SecurityRequest {
  std::string securityReqID, requestType, symbol;
};

// Field texts as they go on the wire; an empty text is a field left out.
struct ExecReport {
  std::string orderID, clOrdID, origClOrdID, execID, execType, ordStatus;
  std::string account, symbol, side, orderQty, ordType, price, timeInForce;
  std::string stopPx;  // stops and stop-limits
  std::string expireTime, expireDate;
  EchoedFields echoed;
  std::string lastQty, lastPx;  // fills only
  std::string cumQty, leavesQty, avgPx;
  std::string ordRejReason, text, transactTime;
};

struct CancelReject {
  std::string orderID, clOrdID, origClOrdID, ordStatus, responseTo, reason, text;
};

// What an order message gets back, in sending order: execution reports, or
// one cancel reject.
struct OrderAnswer {
  std::vector<ExecReport> reports;
  std::vector<CancelReject> rejects;
};

// A report for the session that owns the order, such as a fill on a new quote.
struct OwnedReport {
  std::string owner;
  ExecReport report;
};

struct PositionAck {
  std::string posMaintRptID, posReqID, totalNumPosReports, posReqResult, posReqStatus;
  std::string account, accountType, text;
};

struct PositionReport {
  std::string posMaintRptID, posReqID, totalNumPosReports, posReqResult, clearingBusinessDate;
  std::string account, accountType, symbol, longQty, shortQty, settlPrice, priorSettlPrice;
};

struct PositionAnswer {
  PositionAck ack;
  std::vector<PositionReport> reports;
};

struct TradeAck {
  std::string tradeRequestID, tradeRequestType, subscriptionRequestType, totNumTradeReports;
  std::string result, status, text;
};

struct TradeReport {
  std::string tradeReportID, tradeRequestID, totNumTradeReports, execID;
  std::string symbol, lastQty, lastPx, tradeDate, transactTime;
  std::string side, orderID, clOrdID, account;
};

struct TradeAnswer {
  TradeAck ack;
  std::vector<TradeReport> reports;
};

struct SecurityEntry {
  std::string symbol, currency;  // currency empty when the name does not show it
};

struct SecurityList {
  std::string securityReqID, securityResponseID, result, text;
  std::vector<SecurityEntry> securities;
};

class MatchingEngine {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `runTag` goes into every ID the engine makes, so that IDs of two runs
  // differ; `clock` stamps TransactTime and TradeDate.
  MatchingEngine(std::string runTag, Clock clock);

  // Sets a symbol's quote, which makes the symbol tradable, and fills the
  // resting orders that the new quote reaches. A quote whose prices are not
  // positive numbers with bid below ask is ignored.
  std::vector<OwnedReport> onQuote(const std::string& symbol, const Quote& quote);
  // Symbols with resting orders: their prices must keep moving.
  std::vector<std::string> restingSymbols() const;

  // `owner` names the client session a request came from. A new order with
  // bad terms is rejected (150=8); one whose ClOrdID the session has used
  // gets that order's state (150=I) and changes nothing; any other is
  // acknowledged (150=0), then filled, canceled (IOC, FOK) or left resting. A
  // cancel or replace that cannot act gets one cancel reject. Status answers
  // 150=I, 39=8 for an order the session does not have.
  OrderAnswer newOrder(const std::string& owner, const OrderRequest& req);
  OrderAnswer cancel(const std::string& owner, const CancelRequest& req);
  OrderAnswer replace(const std::string& owner, const OrderRequest& req);
  ExecReport status(const std::string& owner, const StatusRequest& req);
  PositionAnswer positions(const std::string& owner, const PositionRequest& req);
  TradeAnswer trades(const std::string& owner, const TradeRequest& req);
  SecurityList securities(const SecurityRequest& req);

 private:
  struct Touch {
    double bid = 0, ask = 0;
    std::string bidText, askText;
  };

  struct Order {
    std::string owner, orderID, clOrdID, account, symbol, side, ordType, timeInForce;
    double qty = 0;
    double price = 0;   // limit and stop-limit orders only
    double stopPx = 0;  // stop and stop-limit orders only
    bool triggered = false;
    std::chrono::system_clock::time_point expiry{};  // good-till-date orders only
    std::string qtyText, priceText, stopPxText, expireTime, expireDate;
    EchoedFields echoed;
    // OrdStatus: "0" resting, "2" filled, "4" canceled, "8" rejected, "C"
    // expired
    std::string status;
    std::string avgPx = "0";
    std::string text;  // why it was rejected or canceled, for status answers
  };

  struct Fill {
    size_t order;
    std::string execID, qtyText, pxText;
    double qty, px;
    std::chrono::system_clock::time_point when;
  };

  // Why an order's terms are refused: OrdRejReason and Text.
  struct Problem {
    std::string reason, text;
  };

  std::string nextID(char prefix);
  ExecReport report(const Order& o, const char* execType,
                    std::chrono::system_clock::time_point when);
  Problem checkTerms(const OrderRequest& req) const;
  void applyTerms(Order& o, const OrderRequest& req) const;
  // Fills the order if the quote reaches it; else cancels it when it may not
  // rest (IOC, FOK), or leaves it resting.
  void matchOrRest(size_t idx, std::vector<ExecReport>& out);
  // A resting order on a new quote: a stop the quote reaches is triggered
  // (reported 150=L) and then matched or left resting; any other order is
  // filled if the quote reaches it. False when nothing happened.
  bool advance(size_t idx, std::vector<ExecReport>& out);
  // Triggers the stop when the quote reaches its StopPx; false when not.
  bool triggerStop(size_t idx, std::vector<ExecReport>& out);
  bool tryFill(size_t idx, std::vector<ExecReport>& out);
  void stopResting(size_t idx);
  void takeClOrdID(size_t idx, const std::string& clOrdID);
  // An order of the owner by any ClOrdID it has had; -1 when none.
  long find(const std::string& owner, const std::string& clOrdID) const;
  // The resting order that a cancel (responseTo "1") or replace ("2") names,
  // or -1 with the cancel reject that says why not added to `out`.
  long findOpen(const std::string& owner, const std::string& clOrdID,
                const std::string& origClOrdID, const std::string& symbol, const std::string& side,
                const char* responseTo, OrderAnswer& out);

  const std::string runTag_;
  const Clock clock_;
  long long lastID_ = 0;
  std::map<std::string, Touch> quotes_;
  std::vector<Order> orders_;  // never shrinks: IDs stay answerable for the run
  std::map<std::pair<std::string, std::string>, size_t> byClOrdID_;  // (owner, ClOrdID)
  std::map<std::string, std::vector<size_t>> resting_;               // by symbol, in arrival order
  std::vector<Fill> fills_;
};

// A plain decimal: an optional sign, digits with at most one point. No
// exponent, no spaces, nothing after.
bool parseDecimal(const std::string& text, double& out);
// Up to eight decimals, trailing zeros dropped: 1000000, 1.5, 1.08516667.
std::string formatDecimal(double v);

}  // namespace lpsim
