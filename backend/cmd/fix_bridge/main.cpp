// fix_bridge: runs the gateway's sessions and bridges them to NATS
// JetStream (see docs/bridge.md): records out on fix.md,
// fix.evt and fix.status, requests in on fix.req. Runs until SIGINT or
// SIGTERM, then closes the gateway and drains NATS.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/command_line.h"
#include "cmd/fix_bridge/bridge.h"
#include "cmd/fix_bridge/jetstream_store.h"
#include "cmd/fix_bridge/settings.h"
#include "cmd/fix_bridge/standby.h"
#include "fix/base/log.h"
#include "metrics/metrics_server.h"

int main(int argc, char** argv) {
  CLI::App app(
      "Bridges the gateway's sessions to NATS JetStream. Configured by the environment "
      "(FIX_SESSIONS_FILE, FIX_BRIDGE_SESSIONS, FIX_NATS_URL, ...) and the sessions "
      "file's [bridge] table.");
  app.allow_extras();
  app.formatter(std::make_shared<cmdline::UsageFirst>("Usage: fix_bridge", 30));
  const auto parsed = cmdline::parse(app, {argv + (argc > 0), argv + argc});
  if (parsed.help) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty() || !app.remaining().empty()) {
    std::fprintf(stderr, "fix_bridge: %s\nTry 'fix_bridge --help'.\n",
                 parsed.error.empty() ? ("unexpected argument " + app.remaining().front()).c_str()
                                      : parsed.error.c_str());
    return 2;
  }

  // The signals are taken by sigwait below: blocked here, before any
  // thread starts, so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto settings = fix::bridge::loadSettings();
  if (!settings) fix::fatalf("❌ Configuration failed: {}", settings.error());
  auto config = fix::configFromEnvironment();
  if (!config) fix::fatalf("❌ Configuration failed: {}", config.error());
  // Reconnects are the sessions' own setting; the bridge keeps it, and says
  // when a session would stay down after a loss.
  for (const fix::SessionSettings& s : config->Sessions) {
    settings->heartbeats[s.ID] = s.HeartBtInt;
    const bool bridged = std::find(settings->sessions.begin(), settings->sessions.end(), s.ID) !=
                         settings->sessions.end();
    if (bridged && s.ReconnectInterval.count() == 0) {
      fix::logf("[BRIDGE] {} has no ReconnectInterval: once lost it stays down until a restart",
                s.ID);
    }
  }
  // The bridged sessions alone are built: nothing is said of the others.
  fix::keepOnlySessions(*config, settings->sessions);
  // With high availability the sessions' state lives in JetStream, read
  // before the gateway is built.
  std::shared_ptr<fix::bridge::SessionStores> stores;
  if (settings->ha) {
    auto opened = fix::bridge::SessionStores::open(*settings);
    if (!opened) fix::fatalf("❌ NATS failed: {}", opened.error());
    stores = *opened;
    config->SessionStores = stores->factory();
  }
  auto gateway = fix::NewFIXGateway(*config);
  if (!gateway) fix::fatalf("❌ Configuration failed: {}", gateway.error());
  // While the start waits for NATS, a stop signal ends the wait.
  int sig = 0;
  auto pause = [&](std::chrono::milliseconds wait) {
    const timespec t{.tv_sec = static_cast<time_t>(wait.count() / 1000),
                     .tv_nsec = static_cast<long>(wait.count() % 1000) * 1000000};
    const int got = sigtimedwait(&stop, nullptr, &t);
    if (got > 0) sig = got;
    return got <= 0;
  };
  auto bridge = fix::bridge::startBridge(*settings, *gateway, pause);
  if (!bridge && sig != 0) {
    fix::logf("[BRIDGE] {} received while waiting for NATS, shutting down",
              sig == SIGINT ? "SIGINT" : "SIGTERM");
    fix::flushLog();
    std::_Exit(0);
  }
  if (!bridge) fix::fatalf("❌ NATS failed: {}", bridge.error());
  if (auto ok = (*gateway)->SetHandOverHook((*bridge)->hook()); !ok) {
    fix::fatalf("❌ Hand-over hook: {}", ok.error());
  }
  // The gateway's metrics and the bridge's, while it runs.
  auto metrics = fix::ServeMetricsFromEnvironment(*gateway, {}, (*bridge)->metrics());
  if (!metrics) fix::fatalf("❌ Configuration failed: {}", metrics.error());
  if (auto ok = (*bridge)->serve(); !ok) fix::fatalf("❌ NATS failed: {}", ok.error());
  // With high availability a session connects once its lease is held.
  std::unique_ptr<fix::bridge::SessionRoles> roles;
  if (stores) {
    auto opened = fix::bridge::SessionRoles::open(
        *gateway, stores, *settings,
        [b = bridge->get()](const std::string& id, bool active,
                            std::chrono::steady_clock::time_point until) {
          b->setActive(id, active, until);
        });
    if (!opened) fix::fatalf("❌ NATS failed: {}", opened.error());
    roles = std::move(*opened);
    roles->start();
  }
  for (const std::string& id : roles ? std::vector<std::string>{} : settings->sessions) {
    if (auto ok = (*gateway)->Connect(id); !ok) fix::fatalf("❌ Connect {}: {}", id, ok.error());
  }
  fix::logf("[BRIDGE] Running with {} session(s); SIGINT or SIGTERM stops",
            settings->sessions.size());

  sigwait(&stop, &sig);
  fix::logf("[BRIDGE] {} received, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
  (*bridge)->stop();
  if (roles) roles.reset();  // the leases handed over, the gateway being closed
  if (stores) stores->close();
  if (*metrics) (*metrics)->Stop();
  bridge->reset();
  fix::flushLog();
  // Everything is closed and written. The exit handlers are skipped: once
  // libnats has used TLS, OpenSSL's own cleanup at exit corrupts the heap
  // in a process that also links the HTTP server's OpenSSL support.
  std::_Exit(0);
}
