// QuickFIX's side of the end-to-end benchmark: a SocketInitiator with a
// FileStore and a FileLog whose Application counts the market data it is
// handed. Plain C++14 interface; the code is built with gnu++14.
#pragma once

#include <string>
#include <vector>

#include "bench/blaster.h"

namespace benchcorpus {

struct QuickFIXRun {
  std::string error;  // empty on success
  long messages = 0;  // application messages handed to fromApp
  SteadyTime last;    // when the last one was
  // For each message of the stream (by MsgSeqNum - 2), when fromApp saw it.
  std::vector<SteadyTime> taken;
};

// Connects to 127.0.0.1:port with its store and log under dir and waits
// until n application messages arrived, or until timeoutSec passed.
QuickFIXRun runQuickFIX(int port, const std::string& dir, long n, int timeoutSec);

}  // namespace benchcorpus
