// The /metrics endpoint: what a scrape shows of a session as it logs on,
// trades messages, finds a gap and goes down, and of the queues, the build
// and the process; the methods it serves and the answer to every request it
// does not; idle and slow clients beside a scrape; the addresses it
// refuses; a real Prometheus server scraping it; and the programs serving
// it when FIX_METRICS_ADDR is set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "metrics/metrics_server.h"
#include "support/gateway_fixture.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/prometheus.h"

namespace fix::testing {
namespace {

// The value of the sample `series` ("name{labels}") in a scrape's text.
std::optional<double> sampleOf(const std::string& text, const std::string& series) {
  const std::string start = series + " ";
  size_t at = text.starts_with(start) ? 0 : text.find("\n" + start);
  if (at == std::string::npos) return std::nullopt;
  if (at != 0) ++at;
  return std::stod(text.substr(at + start.size()));
}

std::string statusSeries(const std::string& value) {
  return "fix_session_status{session=\"RUZU2\",status=\"" + value + "\"}";
}
std::string perSession(const std::string& name) { return name + "{session=\"RUZU2\"}"; }
std::string byType(const std::string& name, const std::string& msgType) {
  return name + "{session=\"RUZU2\",msg_type=\"" + msgType + "\"}";
}

class MetricsTest : public GatewayFixture {
 protected:
  void serve() {
    auto m = ServeMetrics(gw, "127.0.0.1:0");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    metrics = std::move(*m);
  }
  std::string scrape() {
    const HttpAnswer a = httpGet(metrics->port(), "/metrics");
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body;
  }

  std::unique_ptr<MetricsServer> metrics;
};

TEST_F(MetricsTest, ScrapeFollowsTheSession) {
  makeGateway();
  serve();
  std::string text = scrape();
  EXPECT_EQ(sampleOf(text, statusSeries("DISCONNECTED")), 1);
  EXPECT_EQ(sampleOf(text, statusSeries("LOGGED_IN")), 0);

  logIn();
  // A market data snapshot, a session Reject, then a message one number
  // early: a gap, which we ask to have resent.
  peer.sendMsg("W", "55=EURUSD|262=M1|268=1|269=0|270=1.1|271=1|");
  peer.sendMsg("3", "45=1|58=test|");
  peer.nextSeq += 1;
  peer.sendMsg("0");
  ASSERT_TRUE(peer.readType("2").has_value());
  ASSERT_TRUE(log.waitFor("[FIX] Sent ResendRequest to"));
  // The counterparty's own ResendRequest, which we serve.
  peer.nextSeq -= 2;
  peer.sendMsg("4", "123=Y|36=" + std::to_string(peer.nextSeq + 3) + "|");
  peer.nextSeq += 2;
  peer.sendMsg("2", "7=1|16=0|");
  ASSERT_TRUE(peer.readType("4").has_value());
  // A fill and a refused order, as execution reports.
  peer.sendMsg("8",
               "37=O1|11=C1|17=E1|150=F|39=2|55=EURUSD|54=1|38=1|32=1|31=1.1|14=1|151=0|6=1.1|");
  peer.sendMsg("8", "37=O2|11=C2|17=E2|150=8|39=8|55=EURUSD|54=1|38=1|14=0|151=0|6=0|");
  // The reader counts what it wrote once the write returns: its answer to a
  // TestRequest comes after that.
  peer.sendMsg("1", "112=T1|");
  ASSERT_TRUE(peer.readType("0").has_value());

  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  text = scrape();
  EXPECT_EQ(sampleOf(text, statusSeries("LOGGED_IN")), 1);
  EXPECT_EQ(sampleOf(text, statusSeries("DISCONNECTED")), 0);
  EXPECT_EQ(sampleOf(text, perSession("fix_session_logons_total")), 1);
  EXPECT_EQ(sampleOf(text, perSession("fix_session_disconnects_total")), 0);
  EXPECT_EQ(sampleOf(text, byType("fix_messages_received_total", "A")), 1);
  EXPECT_EQ(sampleOf(text, byType("fix_messages_received_total", "W")), 1);
  EXPECT_EQ(sampleOf(text, byType("fix_messages_received_total", "2")), 1);
  EXPECT_EQ(sampleOf(text, byType("fix_messages_sent_total", "A")), 1);
  EXPECT_EQ(sampleOf(text, byType("fix_messages_sent_total", "2")), 1);
  EXPECT_GE(sampleOf(text, byType("fix_messages_sent_total", "4")).value_or(0), 1);
  EXPECT_EQ(sampleOf(text, perSession("fix_sequence_gaps_total")), 1);
  EXPECT_EQ(sampleOf(text, perSession("fix_resend_requests_sent_total")), 1);
  EXPECT_EQ(sampleOf(text, perSession("fix_resend_requests_served_total")), 1);
  // Exported for every session, limited or not.
  EXPECT_EQ(sampleOf(text, perSession("fix_throttle_delayed_messages_total")), 0);
  EXPECT_EQ(sampleOf(text, perSession("fix_throttle_refused_messages_total")), 0);
  EXPECT_EQ(sampleOf(text, "fix_rejects_received_total{session=\"RUZU2\",kind=\"session\"}"), 1);
  EXPECT_EQ(sampleOf(text, "fix_records_dropped_total{session=\"RUZU2\",queue=\"market_data\"}"),
            0);
  EXPECT_EQ(sampleOf(text, perSession("fix_session_outbound_seq_num")), outSeqNum());
  EXPECT_EQ(sampleOf(text, perSession("fix_session_inbound_seq_num")), inSeqNum());
  // The TestRequest came in just now.
  const auto heard = sampleOf(text, perSession("fix_session_last_received_timestamp_seconds"));
  ASSERT_TRUE(heard.has_value());
  EXPECT_NEAR(*heard, before, 2.0);
  const auto executions = [&](const char* kind) {
    return sampleOf(
        text,
        std::string("fix_execution_reports_total{session=\"RUZU2\",exec_type=\"") + kind + "\"}");
  };
  EXPECT_EQ(executions("fill"), 1);
  EXPECT_EQ(executions("rejected"), 1);
  EXPECT_EQ(executions("new"), 0);
  // Nobody took the snapshot's record or the reports; the queue's bounds
  // are the gateway's.
  EXPECT_EQ(sampleOf(text, "fix_queue_depth{queue=\"market_data\"}"), 1);
  EXPECT_EQ(sampleOf(text, "fix_queue_depth{queue=\"exec_reports\"}"), 2);
  EXPECT_EQ(sampleOf(text, "fix_queue_capacity{queue=\"market_data\"}"),
            gw->GetMarketData().capacity());
  EXPECT_EQ(sampleOf(text, "fix_build_info{version=\"" FIX_GATEWAY_VERSION "\"}"), 1);
  // The process's own, as this test process has them.
  EXPECT_GE(sampleOf(text, "process_cpu_seconds_total").value_or(-1), 0);
  EXPECT_GT(sampleOf(text, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GE(sampleOf(text, "process_virtual_memory_bytes").value_or(0),
            sampleOf(text, "process_resident_memory_bytes").value_or(0));
  // The metrics server's listening socket and the counterparty's at least.
  EXPECT_GE(sampleOf(text, "process_open_fds").value_or(0), 2);
  EXPECT_GT(sampleOf(text, "process_max_fds").value_or(0), 0);
  EXPECT_GE(sampleOf(text, "process_threads").value_or(0), 2);
  EXPECT_NEAR(sampleOf(text, "process_start_time_seconds").value_or(0), before, 600);
  // Every read that brought messages is in the histogram; its +Inf bucket
  // is its count.
  const auto count = sampleOf(text, perSession("fix_wire_to_queue_latency_seconds_count"));
  ASSERT_TRUE(count.has_value());
  EXPECT_GE(*count, 1);
  EXPECT_EQ(
      sampleOf(text, "fix_wire_to_queue_latency_seconds_bucket{session=\"RUZU2\",le=\"+Inf\"}"),
      count);

  // The text format: each line a comment or "name{labels} value", each
  // family typed once before its samples.
  const std::regex sampleLine(R"re([a-z_]+(\{([a-z_]+="[^"\\]*",?)+\})? [-+0-9.e]+)re");
  std::set<std::string> typed;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line without a newline";
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(typed.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    EXPECT_TRUE(std::regex_match(line, sampleLine)) << line;
    std::string family = line.substr(0, line.find_first_of("{ "));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (family.ends_with(suffix) && !typed.contains(family)) {
        family.resize(family.size() - std::string_view(suffix).size());
      }
    }
    EXPECT_TRUE(typed.contains(family)) << line;
  }

  peer.close();
  ASSERT_TRUE(waitStatus(kDisconnected));
  text = scrape();
  EXPECT_EQ(sampleOf(text, statusSeries("DISCONNECTED")), 1);
  EXPECT_EQ(sampleOf(text, perSession("fix_session_disconnects_total")), 1);
  // The last message stays when it was, whatever has happened since.
  EXPECT_EQ(sampleOf(text, perSession("fix_session_last_received_timestamp_seconds")), heard);
}

// Before any logon nothing has come in: 0, not the clock's epoch.
TEST_F(MetricsTest, NothingReceivedBeforeTheFirstLogon) {
  makeGateway();
  serve();
  EXPECT_EQ(sampleOf(scrape(), perSession("fix_session_last_received_timestamp_seconds")), 0);
}

// GET and HEAD of /metrics are served; every other method gets 405 and the
// methods that are allowed.
TEST_F(MetricsTest, OnlyGetAndHeadAreServed) {
  makeGateway();
  serve();
  struct Case {
    const char* method;
    int status;
    bool body;
  };
  const Case cases[] = {{"GET", 200, true},      {"HEAD", 200, false},   {"POST", 405, false},
                        {"PUT", 405, false},     {"DELETE", 405, false}, {"PATCH", 405, false},
                        {"OPTIONS", 405, false}, {"TRACE", 405, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const HttpAnswer a = httpExchange(
        metrics->port(), fmt::format("{} /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n",
                                     c.method));
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body.find("fix_session_status") != std::string::npos, c.body) << a.raw;
    if (c.status == 405) EXPECT_NE(a.raw.find("Allow: GET, HEAD\r\n"), std::string::npos) << a.raw;
    // HEAD announces the length of the body a GET would get.
    if (c.status == 200) EXPECT_NE(a.raw.find("Content-Length: "), std::string::npos) << a.raw;
  }
}

// Clients that connect and send nothing, or stall halfway through their
// request, hold the server's workers; a scrape beside more of them than
// there are workers is still answered in time, and the server closes theirs.
TEST_F(MetricsTest, IdleAndSlowClientsDoNotStarveAScrape) {
  makeGateway();
  serve();
  auto connectTo = [&](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return std::make_unique<PeerConn>(fd);
  };
  std::vector<std::unique_ptr<PeerConn>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(connectTo(metrics->port()));
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connectTo(metrics->port()));
    ASSERT_TRUE(clients.back()->send("GET /metrics HTTP/1.1\r\nHost:"));
  }
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer a = httpGet(metrics->port(), "/metrics", std::chrono::seconds(5));
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (auto& c : clients) EXPECT_TRUE(c->waitClosed(std::chrono::seconds(10)));
}

// Whatever comes in, the endpoint answers 4xx and goes on serving.
TEST_F(MetricsTest, RequestsItDoesNotServeGet4xx) {
  makeGateway();
  serve();
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"another method", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
      {"unknown method", "BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"binary request line", std::string("\x01\x02\xff garbage\r\n\r\n", 15)},
      {"no version", "GET /metrics\r\n\r\n"},
      {"huge header", "GET /metrics HTTP/1.1\r\nX-A: " + std::string(20000, 'a') + "\r\n\r\n"},
      {"body over the limit",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100000, 'b')},
      {"bad content length", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
      {"path outside the root", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer a = httpExchange(metrics->port(), c.request);
    EXPECT_GE(a.status, 400) << a.raw;
    EXPECT_LT(a.status, 500) << a.raw;
  }
  EXPECT_NE(scrape().find("fix_session_status"), std::string::npos);
}

TEST_F(MetricsTest, AddressesItCannotServeOnAreErrors) {
  makeGateway();
  Listener taken;
  const std::pair<std::string, std::string> cases[] = {
      {"nothing", ""},
      {"no port", "127.0.0.1"},
      {"empty port", "127.0.0.1:"},
      {"no host", ":9464"},
      {"port above the range", "127.0.0.1:65536"},
      {"negative port", "127.0.0.1:-1"},
      {"port not a number", "127.0.0.1:http"},
      {"port taken", "127.0.0.1:" + std::to_string(taken.port())},
  };
  for (const auto& [what, addr] : cases) {
    SCOPED_TRACE(what);
    auto m = ServeMetrics(gw, addr);
    EXPECT_FALSE(m.has_value());
  }

  // From the environment: unset serves nothing; a bad value names the
  // variable.
  auto unset = ServeMetricsFromEnvironment(gw, [](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(*unset, nullptr);
  auto bad =
      ServeMetricsFromEnvironment(gw, [](const char*) -> const char* { return "localhost:99999"; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "FIX_METRICS_ADDR: metrics address \"localhost:99999\": the port must be from 0 to "
            "65535");
}

// The server holds no reference to the gateway: once it is gone, a scrape
// says so.
TEST_F(MetricsTest, GatewayGoneGets503) {
  auto own = newGatewayImpl(testConfig(), fastTimings());
  ASSERT_TRUE(own.has_value());
  std::shared_ptr<FIXGateway> gateway = std::move(*own);
  auto m = ServeMetrics(gateway, "127.0.0.1:0");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(httpGet((*m)->port(), "/metrics").status, 200);
  gateway.reset();
  EXPECT_EQ(httpGet((*m)->port(), "/metrics").status, 503);
  (*m)->Stop();
  (*m)->Stop();  // a second time does nothing
  EXPECT_EQ(httpGet((*m)->port(), "/metrics", std::chrono::milliseconds(500)).status, 0);
}

// A real Prometheus server on loopback scrapes the endpoint every second;
// its query API then shows the session's status and message counts.
TEST_F(MetricsTest, PrometheusScrapesTheSession) {
  makeGateway();
  logIn();
  peer.sendMsg("W", "55=EURUSD|262=M1|268=1|269=0|270=1.1|271=1|");
  ASSERT_TRUE(log.waitFor("EURUSD"));
  serve();

  PrometheusServer prometheus(metrics->port());
  ASSERT_TRUE(prometheus.ready()) << prometheus.output();
  // Once the second scrape has been answered, the first one's samples are
  // stored: Prometheus appends a scrape before it starts the next.
  ASSERT_TRUE(metrics->waitForScrapes(2, std::chrono::seconds(10))) << prometheus.output();

  // The one value of a query that has one series.
  auto query = [&](const std::string& promql) -> std::optional<std::string> {
    const auto values = prometheus.query(promql);
    if (!values || values->size() != 1) return std::nullopt;
    return values->front();
  };
  EXPECT_EQ(query("up{job=\"fix\"}"), "1");
  EXPECT_EQ(query(statusSeries("LOGGED_IN")), "1");
  EXPECT_EQ(query(statusSeries("DISCONNECTED")), "0");
  EXPECT_EQ(query(byType("fix_messages_received_total", "W")), "1");
  EXPECT_EQ(query(byType("fix_messages_sent_total", "A")), "1");
  EXPECT_EQ(query(perSession("fix_session_logons_total")), "1");
  EXPECT_EQ(query("fix_queue_depth{queue=\"market_data\"}"), "1");
  EXPECT_EQ(query("fix_build_info{version=\"" FIX_GATEWAY_VERSION "\"}"), "1");
  // The snapshot came in before the first scrape.
  const auto silence =
      query("time() - " + perSession("fix_session_last_received_timestamp_seconds"));
  ASSERT_TRUE(silence.has_value());
  EXPECT_GT(std::stod(*silence), 0);
  EXPECT_LT(std::stod(*silence), 60);
  EXPECT_TRUE(query("process_resident_memory_bytes").has_value());
}

// The programs serve /metrics while they run when FIX_METRICS_ADDR is set,
// and refuse to start on an address they cannot serve.
class ProgramMetricsTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::string& metricsAddr) {
    std::map<std::string, std::string> e;
    for (const auto& [k, v] : gatewayEnv(dir.path(), peer.port())) e[k] = v.value_or("");
    e["FIX_METRICS_ADDR"] = metricsAddr;
    return e;
  }

  TempDir dir;
  Counterparty peer;
};

TEST_F(ProgramMetricsTest, SecurityListCheckServesWhileItRuns) {
  const int port = freeLoopbackPort();
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(peer.acceptLogon().has_value()) << p.output();
  ASSERT_TRUE(p.waitForLine("📤 Sent MDReqID", std::chrono::seconds(10))) << p.output();
  const HttpAnswer a = httpGet(port, "/metrics");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(sampleOf(a.body, statusSeries("LOGGED_IN")), 1) << a.body;
  EXPECT_EQ(sampleOf(a.body, byType("fix_messages_sent_total", "V")), 1) << a.body;
}

TEST_F(ProgramMetricsTest, BadAddressStopsTheProgram) {
  ChildProcess p(FIX_TEST_FAST_DRIVER_BIN, {}, env("127.0.0.1:http"));
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(p.output().find("❌ Configuration failed: FIX_METRICS_ADDR: metrics address "
                            "\"127.0.0.1:http\": the port must be from 0 to 65535"),
            std::string::npos)
      << p.output();
}

}  // namespace
}  // namespace fix::testing
