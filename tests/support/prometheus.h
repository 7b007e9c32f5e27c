// A real Prometheus server for tests, on loopback: it scrapes one /metrics
// endpoint every second into a store of its own and answers queries.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/env.h"
#include "support/process.h"

namespace fix::testing {

class PrometheusServer {
 public:
  // Scrapes 127.0.0.1:targetPort as the job "fix".
  explicit PrometheusServer(int targetPort);

  // Whether it is ready to receive queries (its log says so).
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string output() const { return process_->output(); }

  // One instant query: the values of its series, as text, in the order
  // given; none when the query fails (an error is a test failure).
  std::optional<std::vector<std::string>> query(const std::string& promql);
  // The names of every series stored so far.
  std::set<std::string> metricNames();

 private:
  TempDir dir_;
  int webPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace fix::testing
