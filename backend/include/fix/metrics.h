// The gateway's counters over HTTP, in Prometheus's text format: a GET (or
// HEAD) of /metrics answers with every session's status, numbers, message
// counts, last message received, execution reports and wire-to-queue
// latency, the queues' depths, the build and the process's own CPU, memory
// and file descriptors (docs/operations.md lists each metric); any other
// method gets 405. A library of its own (fix_metrics, installed with this
// header), so that a program without an exporter carries no HTTP server.
//
//   auto metrics = fix::ServeMetricsFromEnvironment(gateway);  // FIX_METRICS_ADDR
//   if (!metrics) { /* metrics.error().message() says what is wrong */ }
//   // ... *metrics is null when the variable is unset; the server stops
//   // when the handle goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fix/base/error.h"
#include "fix/config.h"
#include "fix/gateway.h"
#include "fix/session_metrics.h"

namespace fix {

// A running /metrics endpoint. It holds no reference to the gateway: once
// the gateway is gone, scrapes get 503.
class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  // The port it listens on (the one chosen when the address gave 0).
  virtual int port() const = 0;
  // Stops listening and waits for the requests under way; the destructor
  // does the same. A second call does nothing.
  virtual void Stop() = 0;
  // The scrapes of /metrics answered so far, and a wait (bounded by
  // `timeout`) until there have been `n`: for a caller that checks the
  // scrapes arrive, a health check or a test.
  virtual uint64_t scrapes() const = 0;
  virtual bool waitForScrapes(uint64_t n, std::chrono::milliseconds timeout) const = 0;
};

// A program's own metric families, in the text format, added to each scrape
// after the gateway's. Called on the server's threads: it reads what it
// shows without taking a lock its program's hot paths take.
using ExtraMetrics = std::function<std::string()>;

// Serves /metrics on `addr`, "host:port" (a port of 0 takes a free one).
// Fails on an address that is not host:port with a port from 0 to 65535,
// and when it cannot listen there.
Result<std::unique_ptr<MetricsServer>> ServeMetrics(const std::shared_ptr<FIXGateway>& gateway,
                                                    const std::string& addr,
                                                    ExtraMetrics extra = {});

// ServeMetrics on FIX_METRICS_ADDR; null when the variable is unset or
// empty. `env` defaults to the process environment.
Result<std::unique_ptr<MetricsServer>> ServeMetricsFromEnvironment(
    const std::shared_ptr<FIXGateway>& gateway, const EnvLookup& env = {}, ExtraMetrics extra = {});

// For programs: the gateway `made` (or its error) with /metrics served from
// FIX_METRICS_ADDR when it is set, the server kept in `server`. A bad
// address is the program's error like any other configuration error.
Result<std::shared_ptr<FIXGateway>> withMetricsFromEnvironment(
    Result<std::shared_ptr<FIXGateway>> made, std::unique_ptr<MetricsServer>& server);

// A label value with backslash, double quote and newline escaped.
std::string metricsLabelValue(std::string_view text);

// The text a scrape gets for these sessions.
std::string renderMetrics(const std::map<std::string, SessionMetrics>& sessions);

// The families a scrape adds after the sessions': the depth and capacity of
// each of the gateway's queues, fix_build_info, and the process's own
// (process_cpu_seconds_total and the others of Prometheus's client
// libraries, read from /proc; a figure that cannot be read is left out).
std::string renderQueueMetrics(FIXGateway& gateway);
std::string renderBuildInfo();
std::string renderProcessMetrics();

}  // namespace fix
