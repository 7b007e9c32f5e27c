// The security-list check with every timing divided by a factor (default
// 10: a 1 s logon wait, a 3 s watch with 0.5 s ticks), for end-to-end tests.
#include <algorithm>
#include <cstdlib>

#include "cmd/test_security_list/driver.h"
#include "fix/gateway_impl.h"
#include "metrics/metrics_server.h"

int main(int argc, char** argv) {
  const int factor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  fix::DriverTimings t;
  t.logonWait /= factor;
  t.watchTimeout /= factor;
  t.tick /= factor;
  fix::Timings gateway = fix::Timings::production();
  for (fix::Duration* d :
       {&gateway.dial, &gateway.tlsHandshake, &gateway.socks5, &gateway.httpProxy,
        &gateway.logonWrite, &gateway.logonRead, &gateway.write, &gateway.logoutWrite,
        &gateway.readIdle, &gateway.heartbeat, &gateway.seqFileRecheck}) {
    *d /= factor;
  }
  std::unique_ptr<fix::MetricsServer> metrics;
  return fix::runSecurityListCheck(t, [&]() -> fix::Result<std::shared_ptr<fix::FIXGateway>> {
    auto config = fix::configFromEnvironment();
    if (!config) return fix::fail(config.error());
    auto gw = fix::newGatewayImpl(*config, gateway);
    if (!gw) return fix::fail(gw.error());
    return fix::withMetricsFromEnvironment(std::shared_ptr<fix::FIXGateway>(std::move(*gw)),
                                           metrics);
  });
}
