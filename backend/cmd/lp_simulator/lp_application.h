// The simulator's FIX application: checks Logons, answers MarketDataRequests
// with a full refresh or a reject, streams incremental refreshes to every live
// subscription from a thread of its own, and trades: orders and the requests
// about them go to the matching engine, whose answers go back to the client.
//
// QuickFIX calls the callbacks from its acceptor thread; the stream thread
// moves the prices. Locks, in the order they may be taken: `tradeMu_` (held
// around each engine call and the sending of its answers, so that answers
// leave in the order they were decided), a session's own QuickFIX lock (held
// by QuickFIX around a send, with the toAdmin/toApp calls in it, and around
// onLogout), then `mu_`, which is never held while sending or waiting for
// another lock. stop() must be called (or the object destroyed) before the
// PriceFeed goes away.
#pragma once

#include <quickfix/Application.h>
#include <quickfix/Message.h>
#include <quickfix/SessionID.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "matching_engine.h"
#include "options.h"
#include "price_feed.h"

namespace lpsim {

class LpApplication : public FIX::Application {
 public:
  LpApplication(const Options& options, PriceFeed& feed);
  ~LpApplication() override;
  LpApplication(const LpApplication&) = delete;
  LpApplication& operator=(const LpApplication&) = delete;

  // Ends the stream thread; idempotent.
  void stop();

  void onCreate(const FIX::SessionID&) override {}
  void onLogon(const FIX::SessionID& id) override;
  void onLogout(const FIX::SessionID& id) override;
  void toAdmin(FIX::Message& message, const FIX::SessionID& id) override;
  void toApp(FIX::Message& message, const FIX::SessionID&) throw(FIX::DoNotSend) override;
  void fromAdmin(const FIX::Message& message,
                 const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                 FIX::IncorrectTagValue, FIX::RejectLogon) override;
  void fromApp(const FIX::Message& message,
               const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                               FIX::IncorrectTagValue,
                                               FIX::UnsupportedMessageType) override;

 private:
  struct Subscription {
    FIX::SessionID session;
    std::string mdReqID;
    std::vector<std::string> symbols;
  };

  void onLogonRequest(const FIX::Message& logon, const FIX::SessionID& id);
  void onMarketDataRequest(const FIX::Message& request, const FIX::SessionID& id);
  void reject(const FIX::SessionID& id, const std::string& mdReqID, const std::string& text);
  void sendSnapshot(const FIX::SessionID& id, const std::string& mdReqID,
                    const std::string& symbol);
  // Drops the subscriptions of a session (all, or the one with that MDReqID);
  // returns how many went.
  size_t unsubscribe(const FIX::SessionID& id, const std::string* mdReqID);
  void streamLoop();
  void sendTick();

  // Handles an order message (D, F, G, H, AN, AD, x); false for other types.
  bool onTradingMessage(const std::string& type, const FIX::Message& message,
                        const FIX::SessionID& id);
  // Sends one answer of the engine, logged as "<name> to <client>: <fields>".
  // Called with tradeMu_ held.
  template <typename Record>
  void deliver(const char* name, const Record& record, const FIX::SessionID& id);
  void deliver(const OrderAnswer& answer, const FIX::SessionID& id);
  // Tells the stream thread which symbols have resting orders. Called with
  // tradeMu_ held.
  void publishResting();
  FIX::SessionID sessionOf(const std::string& client) const;

  const Options options_;
  PriceFeed& feed_;

  std::mutex tradeMu_;
  MatchingEngine engine_;  // guarded by tradeMu_

  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_.
  bool stopping_ = false;
  std::vector<Subscription> subs_;
  std::vector<std::string> resting_;                 // symbols with resting orders: they tick too
  std::map<FIX::SessionID, std::string> logonInfo_;  // what the last Logon said, for the log

  std::thread streamer_;
};

}  // namespace lpsim
