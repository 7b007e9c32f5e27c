#include "cmd/fix_order/order_flow.h"

#include <cstdio>
#include <set>
#include <string>

#include "fix/base/log.h"
#include "fix/codec/message.h"

namespace fix {
namespace {

using Clock = std::chrono::steady_clock;

std::string sessionStatus(FIXGateway& gateway, const std::string& sessionID) {
  const auto all = gateway.GetDetailedStatus();
  const auto it = all.find(sessionID);
  return it == all.end() ? std::string() : it->second.Status;
}

// The status the session's connect attempt ends in (LOGGED_IN or
// DISCONNECTED), or the one it still has when the deadline passes.
std::string awaitLogon(FIXGateway& gateway, const std::string& sessionID,
                       Clock::time_point deadline) {
  auto status = gateway.WaitForLogon(sessionID, deadline - Clock::now());
  return status ? *status : std::string();
}

// One line per report on standard output, for scripts: the fields in a
// fixed order, received text in its display form, Text last since it may
// hold blanks. The log lines before it are written first, so that both
// streams sent to one place keep their order.
// The instructions the report echoes, each as " Name=value", in a fixed
// order; none for a plain market or limit order (TimeInForce and HandlInst,
// which every report may carry, are left out).
std::string instructionFields(const OrderInstructions& in) {
  std::string out;
  forEachInstruction(in, [&out](std::string_view name, const auto& value) {
    if (name == "TimeInForce" || name == "HandlInst") return;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>) {
      fmt::format_to(std::back_inserter(out), " {}={}", name, value);
    } else {
      fmt::format_to(std::back_inserter(out), " {}={}", name, Escaped{value});
    }
  });
  return out;
}

void printReport(const ExecutionReport& r) {
  const std::string line = fmt::format(
      "ClOrdID={} OrigClOrdID={} OrderID={} ExecType={} OrdStatus={} Symbol={} OrderQty={} "
      "CumQty={} LeavesQty={} LastQty={} LastPx={} AvgPx={}{} Text={}\n",
      Escaped{r.ClOrdID}, Escaped{r.OrigClOrdID}, Escaped{r.OrderID}, Escaped{r.ExecType},
      Escaped{r.OrdStatus}, Escaped{r.Symbol}, r.OrderQty, r.CumQty, r.LeavesQty, r.Volume, r.Price,
      r.AvgPx, instructionFields(r.Instructions), Escaped{r.Text});
  flushLog();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

enum class Outcome { kOpen, kFilled, kEnded };

Outcome outcomeOf(const std::string& ordStatus) {
  if (ordStatus == "FILLED") return Outcome::kFilled;
  if (ordStatus == "REJECTED" || ordStatus == "CANCELED" || ordStatus == "EXPIRED") {
    return Outcome::kEnded;
  }
  return Outcome::kOpen;
}

// Takes the execution reports until one of the order's says it is final;
// reports of other orders and sessions are passed over.
int followOrder(FIXGateway& gateway, const OrderCommand& c, const std::string& clOrdID,
                Clock::time_point deadline) {
  // The order's ClOrdIDs: the first, and each one a report gives it later
  // (with the one before as OrigClOrdID).
  std::set<std::string> ids{clOrdID};
  std::string lastStatus;
  QueueReader<ExecutionReport>& reports = gateway.GetExecReports();
  auto sessionDown = gateway.WatchStatus(c.session, kLoggedIn);
  if (!sessionDown) {
    logf("❌ {}", sessionDown.error());
    return kOrderFailed;
  }
  // Reports first: those that came before the session ended are still
  // the order's.
  Waiter waiter({&reports, sessionDown->get()});
  for (;;) {
    const auto ready = waiter.waitUntil(deadline);
    if (!ready) {
      logf("⏱️  Timed out after {}s: order {} is {}", c.timeoutText, clOrdID,
           lastStatus.empty() ? "unanswered" : "still " + lastStatus);
      return kOrderFailed;
    }
    if (*ready == 1) {
      logf("❌ Session {} ended before order {} was final", c.session, clOrdID);
      return kOrderFailed;
    }
    auto r = reports.tryTake();
    if (!r) continue;  // another taker was first
    if (r->SessionID != c.session || (!ids.contains(r->ClOrdID) && !ids.contains(r->OrigClOrdID))) {
      continue;
    }
    if (!r->ClOrdID.empty()) ids.insert(r->ClOrdID);
    printReport(*r);
    lastStatus = r->OrdStatus;
    switch (outcomeOf(r->OrdStatus)) {
      case Outcome::kFilled:
        logf("✅ Order {} filled: {} {} @ {}", clOrdID, r->CumQty, Escaped{r->Symbol}, r->AvgPx);
        return kOrderFilled;
      case Outcome::kEnded:
        logf("❌ Order {} {}: {}", clOrdID, Escaped{r->OrdStatus}, Escaped{r->Text});
        return kOrderEnded;
      case Outcome::kOpen:
        break;
    }
  }
}

}  // namespace

int runOrder(FIXGateway& gateway, const OrderCommand& c, Clock::time_point deadline) {
  if (auto r = gateway.Connect(c.session); !r) {
    logf("❌ Connection failed: {}", r.error());
    return kOrderFailed;
  }
  const std::string status = awaitLogon(gateway, c.session, deadline);
  int exitStatus = kOrderFailed;
  if (status == kDisconnected) {
    logf("❌ Not logged in to {}", c.session);
  } else if (status != kLoggedIn) {
    logf("⏱️  Timed out after {}s waiting for the logon to {}", c.timeoutText, c.session);
  } else if (auto id = gateway.SendOrder(c.session, c.order); !id) {
    logf("❌ Order not sent: {}", id.error());
  } else {
    exitStatus = followOrder(gateway, c, *id, deadline);
  }
  // Logs out (or ends a connect attempt still under way) unless the session
  // has ended already.
  if (sessionStatus(gateway, c.session) != kDisconnected) (void)gateway.Disconnect(c.session);
  return exitStatus;
}

}  // namespace fix
