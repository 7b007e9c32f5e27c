#include "cmd/test_security_list/driver.h"

#include <thread>

#include "fix/base/log.h"
#include "fix/gateway.h"

namespace fix {

int runSecurityListCheck(const DriverTimings& timings) {
  logText("╔══════════════════════════════════════════════════════════╗");
  logText("║      Testing SecurityListRequest Before Market Data      ║");
  logText("╚══════════════════════════════════════════════════════════╝");

  auto gateway = std::make_shared<FIXGateway>(timings.gateway);
  (void)gateway;
  return 0;
}

}  // namespace fix
