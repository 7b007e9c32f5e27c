// test_security_list: a scripted check of the market-data session RUZU2.
#include "cmd/test_security_list/driver.h"
#include "metrics/metrics_server.h"

int main() {
  std::unique_ptr<fix::MetricsServer> metrics;  // FIX_METRICS_ADDR, while the check runs
  return fix::runSecurityListCheck(fix::DriverTimings{}, [&] {
    return fix::withMetricsFromEnvironment(fix::NewFIXGateway(), metrics);
  });
}
