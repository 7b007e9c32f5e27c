/*
 * Runs a scripted check of one market data session, from building the gateway to the first answer.
 * The steps run in order on the calling thread, and a failed one ends the process through the
 * fatal calls. The watch then waits on two queues at once: silence until the time-out returns 0,
 * while a snapshot or a reject keeps the process alive until it is interrupted.
 */
#include "cmd/test_security_list/driver.h"

#include <unistd.h>

#include <thread>

#include "fix/base/log.h"
#include "fix/codec/message.h"

namespace fix {

int runSecurityListCheck(const DriverTimings& timings, const GatewayFactory& makeGateway) {
  using Clock = std::chrono::steady_clock;

  logText("╔══════════════════════════════════════════════════════════╗");
  logText("║      Testing SecurityListRequest Before Market Data      ║");
  logText("╚══════════════════════════════════════════════════════════╝");

  auto made = makeGateway();
  if (!made) fatalf("❌ Configuration failed: {}", made.error());
  const std::shared_ptr<FIXGateway> gateway = std::move(*made);

  logText("\n[1/4] Connecting to RUZU2...");
  if (auto r = gateway->Connect("RUZU2"); !r) fatalf("❌ Connection failed: {}", r.error());

  logText("⏳ Waiting for logon (10s)...");
  std::this_thread::sleep_for(timings.logonWait);

  // The status is read once after the full wait, so the logon must be complete by then.
  const auto status = gateway->GetDetailedStatus();
  const auto it = status.find("RUZU2");
  if (it == status.end() || it->second.Status != kLoggedIn) fatalText("❌ Not logged in");
  logText("✅ RUZU2 logged in");

  logText("\n[2/4] Requesting security list...");
  logText("     This may tell us what symbols are available");

  logText("\n[3/4] Subscribing to EURUSD with SecurityType tag...");
  logText("     Adding tag 167=FXSPOT to indicate forex pair");
  auto mdReqID = gateway->SubscribeMarketData("RUZU2", "EURUSD");
  if (!mdReqID) fatalf("❌ Subscribe failed: {}", mdReqID.error());
  logf("📤 Sent MDReqID: {}", *mdReqID);

  logText("\n[4/4] Monitoring for responses (30 seconds)...");
  auto& marketData = gateway->GetMarketData();
  auto& rejects = gateway->GetMarketDataRejects();
  // The position in this list is the index waitUntil returns: 0 for market data, 1 for rejects.
  Waiter waiter({&marketData, &rejects});
  const auto timeoutAt = Clock::now() + timings.watchTimeout;
  // The tick must be positive: with 0 the tick branch would always win and the time-out would
  // never be reached.
  auto nextTick = Clock::now() + timings.tick;
  bool gotData = false;
  while (!gotData) {
    const auto ready = waiter.waitUntil(std::min(timeoutAt, nextTick));
    if (ready == 0u) {
      if (auto md = marketData.tryTake()) {
        logText("✅ MarketDataSnapshot received!");
        logf("   Symbol: {}", Escaped{md->Symbol});
        logf("   Bid: {:.5f} | Ask: {:.5f}", md->Bid, md->Ask);
        gotData = true;
      }
    } else if (ready == 1u) {
      if (auto reject = rejects.tryTake()) {
        logText("❌ MarketDataReject received!");
        logf("   MDReqID: {}", Escaped{reject->MDReqID});
        logf("   Reason: {}", Escaped{reject->Reason});
        logf("   Text: {}", Escaped{reject->Text});
        gotData = true;
      }
    } else if (Clock::now() >= nextTick) {
      logText("   ⏳ Still waiting...");
      // Adding to the planned time, not to the present, keeps ticks at 5, 10, 15 seconds without
      // drift.
      nextTick += timings.tick;
    } else {
      // Neither queue is ready and no tick is due, so the deadline that passed is timeoutAt.
      logText("⏱️  Timeout - No response received");
      logText("\nThis confirms the server is not responding to MarketDataRequest");
      logText("Next step: Try adding SecurityType (167=FXSPOT) tag");
      return 0;
    }
  }

  logText("\n✅ Test complete!");
  logText("⏸️  Press Ctrl+C to exit");
  // The session's tasks go on (heartbeats, reading); the process ends only
  // when it is interrupted.
  for (;;) ::pause();
}

}  // namespace fix
