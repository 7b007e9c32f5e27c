// fix_order's run: connect a session, wait for its logon, send one order,
// print each execution report of it on standard output, and log out once it
// is final. Runs on the program's main thread; the gateway's tasks run
// beside it and meet it through the gateway's operations and queues.
#pragma once

#include <chrono>

#include "cmd/fix_order/options.h"
#include "fix/gateway.h"

namespace fix {

// Exit statuses.
inline constexpr int kOrderFilled = 0;
inline constexpr int kOrderFailed = 1;  // connect, logon, send, session lost, time-out
inline constexpr int kOrderEnded = 2;   // rejected, canceled or expired

// Places the command's order through `gateway` and follows it until it is
// final or `deadline` passes; returns the exit status. The only reader of
// the gateway's execution reports while it runs.
int runOrder(FIXGateway& gateway, const OrderCommand& command,
             std::chrono::steady_clock::time_point deadline);

}  // namespace fix
