/*
 * Drives one QuickFIX initiator through the order workload and records when each order was handed
 * over and how much memory the process held. The calling thread waits in LogonApp for the logon,
 * sends the orders, then the cancels, with a memory sample before, between and after. It cannot
 * see the peer, so the two callbacks tell it when everything has arrived, and `arrived` is left
 * for the caller to fill. A failure ends the sending and is reported in `error`.
 */
#include "bench/orders_quickfix.h"

#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketInitiator.h>
#include <quickfix/fix44/NewOrderSingle.h>
#include <quickfix/fix44/OrderCancelRequest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/quickfix_app.h"

namespace benchcorpus {
namespace {

// Hands the logon from QuickFIX's thread to the one that sends; mu_ guards both loggedOn_ and id_.
class LogonApp : public QuietApplication {
 public:
  void onLogon(const FIX::SessionID& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    id_ = id;
    loggedOn_ = true;
    cv_.notify_all();
  }

  // Returns at once if the logon came before the call, since the predicate is checked first. On
  // timeout it returns false and leaves id unchanged.
  bool waitLogon(int timeoutSec, FIX::SessionID& id) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(timeoutSec), [&] { return loggedOn_; }))
      return false;
    id = id_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool loggedOn_ = false;
  FIX::SessionID id_;
};

}  // namespace

// Depends on k alone, so separate runs send identical orders: k = 57 gives O57, quantity 101000
// and price 1.0857.
BenchOrder benchOrder(long k) {
  BenchOrder o;
  o.clOrdID = "O" + std::to_string(k);
  o.quantity = 100000 + 1000 * (k % 7);
  o.price = 1.085 + 0.0001 * (k % 50);
  return o;
}

OrderRun runQuickFIXOrders(int port, const std::string& dir, long n, double rate, long others,
                           const std::function<bool()>& ordersArrived,
                           const std::function<bool()>& othersArrived) {
  OrderRun r;
  ::mkdir(dir.c_str(), 0755);
  std::stringstream cfg;
  // Equal start and end times keep the session open around the clock.
  cfg << "[DEFAULT]\nConnectionType=initiator\nReconnectInterval=60\nHeartBtInt=30\n"
      << "StartTime=00:00:00\nEndTime=00:00:00\nCheckLatency=N\nUseDataDictionary=N\n"
      << "FileStorePath=" << dir << "/store\nFileLogPath=" << dir << "/log\n"
      << "SocketConnectHost=127.0.0.1\nSocketConnectPort=" << port << "\n"
      << "SocketNodelay=Y\n"
      << "[SESSION]\nBeginString=FIX.4.4\nSenderCompID=RUZU2\nTargetCompID=RUZU\n";
  try {
    FIX::SessionSettings settings(cfg);
    LogonApp app;
    FIX::FileStoreFactory store(settings);
    FIX::FileLogFactory log(settings);
    FIX::SocketInitiator initiator(app, store, settings, log);
    initiator.start();
    FIX::SessionID id;
    if (!app.waitLogon(10, id)) {
      r.error = "no logon within 10 s";
    } else {
      r.rssBefore = rssKiB();
      r.heapBefore = heapBytes();
      // Sized before the loop so that no reallocation falls between sends.
      r.called.assign(static_cast<size_t>(n), SteadyTime());
      const auto start = std::chrono::steady_clock::now();
      for (long k = 0; k < n && r.error.empty(); ++k) {
        if (rate > 0) {
          // Due times count from start, so one late send does not shift the rest: at 10000 per
          // second, order 25 is due at 2.5 ms.
          std::this_thread::sleep_until(
              start + std::chrono::nanoseconds(static_cast<long long>(k * 1e9 / rate)));
        }
        const BenchOrder o = benchOrder(k);
        FIX44::NewOrderSingle m(FIX::ClOrdID(o.clOrdID), FIX::Side(FIX::Side_BUY),
                                FIX::TransactTime(), FIX::OrdType(FIX::OrdType_LIMIT));
        m.set(FIX::Account("00000"));
        m.set(FIX::Symbol("EURUSD"));
        m.set(FIX::OrderQty(o.quantity));
        m.set(FIX::Price(o.price));
        m.set(FIX::TimeInForce(FIX::TimeInForce_DAY));
        // Stamped after the message is built, so latency covers sendToTarget but not filling the
        // fields.
        r.called[static_cast<size_t>(k)] = std::chrono::steady_clock::now();
        if (!FIX::Session::sendToTarget(m, id)) r.error = "sendToTarget failed";
      }
      if (r.error.empty() && !ordersArrived()) r.error = "not every order arrived in time";
      r.rssAfterOrders = rssKiB();
      r.heapAfterOrders = heapBytes();
      for (long i = 0; i < others && r.error.empty(); ++i) {
        FIX44::OrderCancelRequest m(FIX::OrigClOrdID("O0"), FIX::ClOrdID("C" + std::to_string(i)),
                                    FIX::Side(FIX::Side_BUY), FIX::TransactTime());
        m.set(FIX::Account("00000"));
        m.set(FIX::Symbol("EURUSD"));
        m.set(FIX::OrderQty(100000));
        if (!FIX::Session::sendToTarget(m, id)) r.error = "sendToTarget failed";
      }
      // With no cancels requested, the callback is not called.
      if (r.error.empty() && others > 0 && !othersArrived())
        r.error = "not every cancel arrived in time";
      r.rssAfterOthers = rssKiB();
      r.heapAfterOthers = heapBytes();
    }
    // Forced, so it does not wait for the logout to be answered.
    initiator.stop(true);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace benchcorpus
