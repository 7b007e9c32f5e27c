/*
 * Runs a Prometheus child process against one scrape target and turns its HTTP API answers into
 * plain strings. The constructor only starts the process, so ready() has to succeed before query()
 * or metricNames() is called. Both go through data(), which unwraps the JSON answer.
 */
#include "support/prometheus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/loopback.h"

namespace fix::testing {

PrometheusServer::PrometheusServer(int targetPort) : webPort_(freeLoopbackPort()) {
  writeFile(dir_.file("prometheus.yml"), fmt::format("global:\n"
                                                     "  scrape_interval: 1s\n"
                                                     "  scrape_timeout: 1s\n"
                                                     "scrape_configs:\n"
                                                     "  - job_name: fix\n"
                                                     "    static_configs:\n"
                                                     "      - targets: ['127.0.0.1:{}']\n",
                                                     targetPort));
  // Started after the configuration file is written, since the server reads it at startup.
  process_ = std::make_unique<ChildProcess>(
      "prometheus",
      std::vector<std::string>{"--config.file=" + dir_.file("prometheus.yml"),
                               "--storage.tsdb.path=" + dir_.file("data"),
                               "--web.listen-address=127.0.0.1:" + std::to_string(webPort_)});
}

bool PrometheusServer::ready(std::chrono::milliseconds timeout) {
  return process_->waitForLine("Server is ready to receive web requests", timeout);
}

namespace {

// Asked in HTTP/1.0, so that a long answer comes whole rather than chunked.
std::optional<nlohmann::json> data(int port, const std::string& target) {
  const HttpAnswer a = httpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(a.status, 200) << target << "\n" << a.raw;
  // With exceptions turned off, a body that is not JSON gives a discarded value, which the next
  // line turns into nullopt.
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
  return j["data"];
}

}  // namespace

std::optional<std::vector<std::string>> PrometheusServer::query(const std::string& promql) {
  const auto d = data(webPort_, "/api/v1/query?query=" + urlEncode(promql));
  if (!d) return std::nullopt;
  std::vector<std::string> values;
  const auto& result = (*d)["result"];
  if (result.is_array()) {
    // In a vector answer each series holds a pair of timestamp and text: [1700000000, "3"] adds
    // "3".
    for (const auto& series : result) values.push_back(series["value"][1].get<std::string>());
  } else if ((*d)["resultType"] == "scalar") {
    values.push_back(result[1].get<std::string>());
  }
  // An empty list means that the query worked but matched no series; a failed query gives nullopt.
  return values;
}

// A failed request gives an empty set here, not a separate failure value.
std::set<std::string> PrometheusServer::metricNames() {
  std::set<std::string> names;
  if (const auto d = data(webPort_, "/api/v1/label/__name__/values"); d && d->is_array()) {
    for (const auto& n : *d) names.insert(n.get<std::string>());
  }
  return names;
}

}  // namespace fix::testing
