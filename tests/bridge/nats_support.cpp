/*
 * Runs real servers as child processes for the bridge's tests and talks to them through libnats. A
 * server object writes its own configuration and start() launches the process on it; the cluster
 * builds three such objects whose configurations name each other, and follows elections by reading
 * the servers' logs. The client turns messages into JSON, copying each payload out before its
 * message is destroyed. Setup problems are mostly recorded as non-fatal test failures, so the
 * calling test carries on and has to look at the results it gets.
 */
#include "bridge/nats_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/http_client.h"
#include "support/loopback.h"

namespace fix::testing {

NatsServer::NatsServer(const std::string& config, bool start) {
  port_ = freeLoopbackPort();
  conf_ = dir_.file("nats.conf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before start() hands it to the server.
  std::ofstream(conf_) << "listen: 127.0.0.1:" << port_ << "\n"
                       << "jetstream { store_dir: \"" << dir_.file("js") << "\" }\n"
                       << config << "\n";
  if (start) this->start();
}

void NatsServer::start() {
  // The new process is launched before the assignment destroys the old ChildProcess, so on a
  // restart the earlier server must already have ended, or it still holds the port. References
  // obtained from process() dangle afterwards.
  proc_ = std::make_unique<ChildProcess>("/usr/sbin/nats-server",
                                         std::vector<std::string>{"-c", conf_});
  // A bad configuration ends the server at once; say so here rather than
  // as a connection refused later.
  if (!proc_->waitForLine("Server is ready", std::chrono::seconds(10))) {
    ADD_FAILURE() << "nats-server did not get ready:\n" << proc_->output();
  }
}

NatsCluster::NatsCluster(int up) : up_(up) {
  std::vector<int> routePorts;
  // All route ports are picked before any configuration is written, as each node's routes name the
  // ports of the other two.
  for (int i = 0; i < kSize; ++i) routePorts.push_back(freeLoopbackPort());
  for (int i = 0; i < kSize; ++i) {
    std::string config = "server_name: n" + std::to_string(i) + "\n" +
                         "cluster { name: fixc, listen: 127.0.0.1:" +
                         std::to_string(routePorts[static_cast<size_t>(i)]) + ", routes: [";
    // Empty before the first route and a comma after it: node 1 gets the routes to nodes 0 and 2
    // with one comma between them.
    const char* sep = "";
    for (int j = 0; j < kSize; ++j) {
      if (j == i) continue;
      config += sep + ("\"nats-route://127.0.0.1:" + std::to_string(routePorts[j]) + "\"");
      sep = ", ";
    }
    // A node at or beyond `up` has its configuration and port but no process yet, so process()
    // must not be called on it before startRest().
    nodes_.push_back(std::make_unique<NatsServer>(config + "] }", i < up));
  }
  // awaitLeader() reads the log of every node, so it can run only when all have a process.
  if (up == kSize) awaitLeader();
}

void NatsCluster::startRest() {
  // up_ counts nodes ever started and kill() leaves it alone, so a killed node is not brought back
  // here; call start() on that node instead.
  for (; up_ < kSize; ++up_) nodes_[static_cast<size_t>(up_)]->start();
  awaitLeader();
}

void NatsCluster::awaitLeader() {
  // The leader logs "Self is new JetStream cluster metadata leader", the
  // others "JetStream cluster new metadata leader: ...".
  for (auto& n : nodes_) {
    // The nodes are waited for in turn, each with its own 20 seconds, so a cluster that never
    // elects takes up to a minute to report.
    if (!n->process().waitForLine("metadata leader", std::chrono::seconds(20))) {
      ADD_FAILURE() << "a cluster node found no metadata leader:\n" << n->process().output();
    }
  }
}

bool NatsCluster::kill(int i, std::chrono::milliseconds timeout) {
  ChildProcess& dying = node(i).process();
  const std::string log = dying.output();
  // Its last word on the matter: "Self is new ... leader" when it leads.
  const size_t last = log.rfind("metadata leader");
  // The text between the preceding newline and the last mention decides who led: "Self is new
  // JetStream cluster " means this node, while "JetStream cluster new " means another. With no
  // mention at all, `led` stays false.
  const size_t line = last == std::string::npos ? 0 : log.rfind('\n', last);
  const bool led =
      last != std::string::npos &&
      log.substr(line == std::string::npos ? 0 : line, last - line).find("Self is new") !=
          std::string::npos;
  // The next node stands for the survivors, node 0 when i is 2, and must be running: it logs a
  // leader line whether it wins or another does.
  ChildProcess& other = node((i + 1) % kSize).process();
  // Counted before the kill, so that old elections don't satisfy the wait and a quick new one
  // isn't missed.
  const size_t seen = other.countLines("metadata leader");
  dying.kill();
  dying.wait(timeout);
  // The time-out applies to the exit and again to the election, so the call can take twice as
  // long.
  return !led || other.waitForCount("metadata leader", seen + 1, timeout);
}

std::string NatsCluster::urls() const {
  std::string out;
  for (const auto& n : nodes_) out += (out.empty() ? "" : ",") + n->url();
  return out;
}

int NatsCluster::index(const std::string& serverName) {
  for (int i = 0; i < kSize; ++i) {
    if (serverName == "n" + std::to_string(i)) return i;
  }
  return -1;
}

NatsSubscription::~NatsSubscription() {
  natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
}

// Consumes the whole message: next() followed by nextData() reads two different messages. Use
// nextMessage() for both halves of one.
std::optional<std::string> NatsSubscription::next(std::chrono::milliseconds timeout) {
  auto m = nextMessage(timeout);
  if (!m) return std::nullopt;
  return m->first;
}

std::optional<std::pair<std::string, std::string>> NatsSubscription::nextMessage(
    std::chrono::milliseconds timeout) {
  natsMsg* msg = nullptr;
  if (natsSubscription_NextMsg(&msg, sub_, timeout.count()) != NATS_OK) return std::nullopt;
  // The payload is copied by its length, as it may hold zero bytes, and before the message that
  // owns it is destroyed.
  std::pair<std::string, std::string> out{
      natsMsg_GetSubject(msg),
      std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))};
  natsMsg_Destroy(msg);
  return out;
}

std::optional<std::string> NatsSubscription::nextData(std::chrono::milliseconds timeout) {
  natsMsg* msg = nullptr;
  if (natsSubscription_NextMsg(&msg, sub_, timeout.count()) != NATS_OK) return std::nullopt;
  std::string data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  return data;
}

// Takes over `extra`: its URL and time-out are overwritten and it is destroyed here, so the caller
// must neither reuse nor destroy it.
NatsClient::NatsClient(const std::string& url, natsOptions* extra) {
  natsOptions* opts = extra;
  if (opts == nullptr) natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetTimeout(opts, 5000);
  // A failed connect records no test failure; connected() is how the caller finds out.
  if (natsConnection_Connect(&nc_, opts) != NATS_OK) nc_ = nullptr;
  natsOptions_Destroy(opts);
  // A consumer on a cluster that lost a node answers once its own replicas
  // have elected a leader, which takes seconds.
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 20000;
  if (nc_ != nullptr) natsConnection_JetStream(&js_, nc_, &jo);
}

NatsClient::~NatsClient() {
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

nlohmann::json NatsClient::request(const std::string& subject, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), body.data(),
                                              static_cast<int>(body.size()), timeout.count());
  // Any failed status ends here, such as no responder on the subject, not just a time-out.
  if (s != NATS_OK) return {{"noReply", natsStatus_GetText(s)}};
  // With exceptions off, a body that is not JSON gives a discarded value instead of a throw that
  // would leak the reply.
  auto j = nlohmann::json::parse(
      std::string(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply))),
      nullptr, false);
  natsMsg_Destroy(reply);
  return j;
}

std::vector<nlohmann::json> NatsClient::read(
    const std::string& subject,
    const std::function<bool(const std::vector<nlohmann::json>&)>& until,
    std::chrono::milliseconds timeout) {
  std::vector<nlohmann::json> out;
  natsSubscription* sub = nullptr;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Config.DeliverPolicy = js_DeliverAll;
  so.Config.AckPolicy = js_AckNone;
  so.Config.Replicas = readReplicas_;
  if (const natsStatus s = js_SubscribeSync(&sub, js_, subject.c_str(), nullptr, &so, nullptr);
      s != NATS_OK) {
    ADD_FAILURE() << "cannot read " << subject << ": " << natsStatus_GetText(s) << " "
                  << nats_GetLastError(nullptr);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried on the empty list first. One deadline covers the whole read: with 10 s
  // given and 3 s used, the next wait gets 7 s. Running out of time is no failure here; the caller
  // gets what was read.
  while (!until(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, left.count()) != NATS_OK) break;
    out.push_back(nlohmann::json::parse(
        std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))), nullptr,
        false));
    natsMsg_Destroy(msg);
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return out;
}

bool NatsClient::put(const std::string& bucket, const std::string& key, const std::string& value) {
  kvStore* kv = nullptr;
  if (js_KeyValue(&kv, js_, bucket.c_str()) != NATS_OK) return false;
  const bool ok = kvStore_PutString(nullptr, kv, key.c_str(), value.c_str()) == NATS_OK;
  kvStore_Destroy(kv);
  return ok;
}

nlohmann::json NatsClient::last(const std::string& stream, const std::string& subject) {
  natsMsg* msg = nullptr;
  // Any error gives null too, a missing stream included.
  if (js_GetLastMsg(&msg, js_, stream.c_str(), subject.c_str(), nullptr, nullptr) != NATS_OK) {
    return nullptr;
  }
  auto j = nlohmann::json::parse(
      std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))), nullptr,
      false);
  natsMsg_Destroy(msg);
  return j;
}

std::unique_ptr<NatsSubscription> NatsClient::subscribe(const std::string& subject) {
  natsSubscription* sub = nullptr;
  if (natsConnection_SubscribeSync(&sub, nc_, subject.c_str()) != NATS_OK) return nullptr;
  // In place on the server before the caller goes on.
  natsConnection_FlushTimeout(nc_, 5000);
  return std::make_unique<NatsSubscription>(sub);
}

PayloadCheck checkPayloads(const std::vector<std::pair<std::string, std::string>>& payloads,
                           const std::string& dir) {
  std::string lines;
  // One payload a line, kind first, so the JSON must not contain raw line breaks.
  for (const auto& [kind, json] : payloads) lines += kind + "\t" + json + "\n";
  const std::string file = dir + "/payloads.tsv";
  writeFile(file, lines);
  const std::string out = dir + "/check.out";
  ChildProcess check(
      "/usr/bin/python3",
      {FIX_SOURCE_DIR "/tests/bridge/check_payloads.py", FIX_SOURCE_DIR "/docs/schemas", file}, {},
      out);
  const bool ok = check.wait(std::chrono::seconds(30)) == 0;
  return {ok, readFile(out).value_or("") + check.output()};
}

std::map<std::string, double> scrapeMetrics(int port) {
  const HttpAnswer a = httpGet(port, "/metrics");
  EXPECT_EQ(a.status, 200) << a.raw;
  std::map<std::string, double> out;
  std::istringstream lines(a.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Label values may contain spaces, so the last one separates the value: x{a="b c"} 3 gives the
    // key x{a="b c"} and 3. A sample must therefore carry no timestamp.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

std::unique_ptr<ChildProcess> startSimulator(int port, const std::string& dir, int rate) {
  // Returns without waiting; the caller waits for kSimulatorListening before connecting.
  return std::make_unique<ChildProcess>(
      FIX_TEST_LP_SIMULATOR_BIN, std::vector<std::string>{"--port", std::to_string(port), "--dir",
                                                          dir, "--rate", std::to_string(rate)});
}

std::map<std::string, std::string> bridgeEnv(const std::string& storeDir, int simPort,
                                             const std::string& natsURL,
                                             const std::string& session) {
  std::map<std::string, std::string> e;
  // A variable without a value becomes an empty string. The bridge's own settings follow the loop
  // so that they win over entries of the same name.
  for (const auto& [k, v] : gatewayEnv(storeDir, simPort)) e[k] = v.value_or("");
  e["FIX_NATS_URL"] = natsURL;
  e["FIX_BRIDGE_SESSIONS"] = session;
  return e;
}

}  // namespace fix::testing
