// The security-list check: build the gateway, connect RUZU2, wait for the
// logon, subscribe to EURUSD and watch the market data and reject queues.
// The program runs it with the production timings; tests run it with short
// ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "fix/gateway.h"

namespace fix {

struct DriverTimings {
  std::chrono::nanoseconds logonWait = std::chrono::seconds(10);
  std::chrono::nanoseconds watchTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tick = std::chrono::seconds(5);
};

// Builds the gateway the check runs on, or says why it cannot.
using GatewayFactory = std::function<Result<std::shared_ptr<FIXGateway>>()>;

// Returns the exit status after the time-out (0); ends the process with
// status 1 on a failure; after data it never returns.
int runSecurityListCheck(const DriverTimings& timings, const GatewayFactory& makeGateway);

}  // namespace fix
