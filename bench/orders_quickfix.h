// QuickFIX's side of the order benchmark: a SocketInitiator with a
// FileStore and a FileLog that sends NewOrderSingles with
// Session::sendToTarget. Plain C++14 interface; the code is built with
// gnu++14.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bench/blaster.h"

namespace benchcorpus {

// The order k of a run, the same on both sides: a limit buy of EURUSD.
struct BenchOrder {
  std::string clOrdID;  // "O<k>"
  double quantity;
  double price;
};
BenchOrder benchOrder(long k);

// What one side's run measured.
struct OrderRun {
  std::string error;                // empty on success
  std::vector<SteadyTime> called;   // when each order was handed to the engine
  std::vector<SteadyTime> arrived;  // when each order reached the peer
  // Resident KiB and heap bytes before the orders, after them, and after
  // the other messages that followed.
  long rssBefore = 0, rssAfterOrders = 0, rssAfterOthers = 0;
  long heapBefore = 0, heapAfterOrders = 0, heapAfterOthers = 0;
};

// Logs on to 127.0.0.1:port with its store and log under dir, sends n
// orders (at `rate` per second, 0: as fast as it can), waits for
// `ordersArrived` to say the peer has them, then sends `others` order
// cancel requests and waits for `othersArrived`.
OrderRun runQuickFIXOrders(int port, const std::string& dir, long n, double rate, long others,
                           const std::function<bool()>& ordersArrived,
                           const std::function<bool()>& othersArrived);

}  // namespace benchcorpus
