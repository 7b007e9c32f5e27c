// fix_order: places one order on a FIX session and follows it to its end
// (see orderUsage() in options.cpp, or fix_order --help).
#include <cstdio>

#include "cmd/fix_order/options.h"
#include "cmd/fix_order/order_flow.h"
#include "fix/base/log.h"
#include "metrics/metrics_server.h"

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const auto line =
      fix::parseOrderArgs({argv + (argc > 0), static_cast<size_t>(argc > 0 ? argc - 1 : 0)});
  if (!line) {
    std::fprintf(stderr, "fix_order: %s\nTry 'fix_order --help'.\n",
                 line.error().message().c_str());
    return fix::kOrderFailed;
  }
  if (line->help) {
    std::fputs(fix::orderUsage().c_str(), stdout);
    return 0;
  }
  std::unique_ptr<fix::MetricsServer> metrics;  // FIX_METRICS_ADDR, while the order runs
  auto config = fix::configFromEnvironment();
  if (!config) fix::fatalf("❌ Configuration failed: {}", config.error());
  // Only the order's session is built: nothing is said of the others.
  fix::keepOnlySessions(*config, {line->command.session});
  auto gateway = fix::withMetricsFromEnvironment(fix::NewFIXGateway(*config), metrics);
  if (!gateway) fix::fatalf("❌ Configuration failed: {}", gateway.error());
  return fix::runOrder(**gateway, line->command, start + line->command.timeout);
}
