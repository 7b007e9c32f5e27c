// A real nats-server with JetStream for the bridge's tests, on a free
// loopback port with its store in a temporary directory, and a small
// libnats client: requests with their replies, and the messages a stream
// holds on a subject. A three-node JetStream cluster of them, for the loss
// of a node.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/process.h"

namespace fix::testing {

class NatsServer {
 public:
  // `config`: extra lines of the server's configuration file. Started at
  // once unless `start` is false.
  explicit NatsServer(const std::string& config = "", bool start = true);
  // Starts the server, on its port with its store: once more after a kill
  // or a stop too. Waits until it is ready.
  void start();
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  ChildProcess& process() { return *proc_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::string conf_;
  std::unique_ptr<ChildProcess> proc_;
};

// Three servers on loopback as one JetStream cluster, named n0, n1 and n2,
// each with its own store. Ready once all three know the metadata leader,
// so that streams can be made at once.
class NatsCluster {
 public:
  static constexpr int kSize = 3;
  // With the first `up` nodes started; when all are, ready as above.
  explicit NatsCluster(int up = kSize);
  // Starts the nodes not yet started, and waits for the metadata leader.
  void startRest();
  NatsServer& node(int i) { return *nodes_[static_cast<size_t>(i)]; }
  // Every node's URL, comma-separated, as FIX_NATS_URL takes them.
  std::string urls() const;
  // SIGKILL of node i. When it led the cluster's metadata, waits until a
  // node that is left has taken over, as a new consumer needs that leader;
  // false when none has in time.
  bool kill(int i, std::chrono::milliseconds timeout);
  // The node of that server_name; -1 when none.
  static int index(const std::string& serverName);

 private:
  void awaitLeader();
  std::vector<std::unique_ptr<NatsServer>> nodes_;
  int up_ = 0;
};

// A plain subscription read one message at a time.
class NatsSubscription {
 public:
  explicit NatsSubscription(natsSubscription* sub) : sub_(sub) {}
  ~NatsSubscription();
  NatsSubscription(const NatsSubscription&) = delete;
  NatsSubscription& operator=(const NatsSubscription&) = delete;
  // The next message's subject, or nullopt when none came in time.
  std::optional<std::string> next(std::chrono::milliseconds timeout);
  // The next message's payload, or nullopt when none came in time.
  std::optional<std::string> nextData(std::chrono::milliseconds timeout);
  // The next message's subject and body.
  std::optional<std::pair<std::string, std::string>> nextMessage(std::chrono::milliseconds timeout);

 private:
  natsSubscription* sub_;
};

class NatsClient {
 public:
  explicit NatsClient(const std::string& url, natsOptions* extra = nullptr);
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  bool connected() const { return nc_ != nullptr; }
  // The replicas of the consumers read() makes; by default the server's
  // choice, which on a cluster may place a single replica on a node that is
  // down. Set it to the stream's replicas there.
  void setReadReplicas(int n) { readReplicas_ = n; }
  // The reply's JSON; {"noReply": status text} when none came in time.
  nlohmann::json request(const std::string& subject, const std::string& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every message on `subject` in its stream from the start, read until
  // `until` returns true on those read so far or the time-out passes.
  std::vector<nlohmann::json> read(
      const std::string& subject,
      const std::function<bool(const std::vector<nlohmann::json>&)>& until,
      std::chrono::milliseconds timeout);
  // Writes a key of a key-value bucket that exists; false when it failed.
  bool put(const std::string& bucket, const std::string& key, const std::string& value);
  // The last message on `subject` in `stream`; null when there is none.
  nlohmann::json last(const std::string& stream, const std::string& subject);
  // A subscription to `subject` (wildcards allowed), in place once this
  // returns; null when it failed.
  std::unique_ptr<NatsSubscription> subscribe(const std::string& subject);

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  int readReplicas_ = 0;
};

// Payloads of a bridge run, each with its kind (quote, exec, status, ...),
// checked against docs/schemas by check_payloads.py in `dir`: whether all
// match, and its report ("checked: exec 7, ..." and what did not match).
struct PayloadCheck {
  bool ok = false;
  std::string report;
};
PayloadCheck checkPayloads(const std::vector<std::pair<std::string, std::string>>& payloads,
                           const std::string& dir);

// One scrape of the /metrics served on loopback `port`: each sample's
// name{labels} and its value.
std::map<std::string, double> scrapeMetrics(int port);

// lp_simulator on loopback `port`, its logs in `dir`, sending `rate` quotes a
// second (none by default); it prints kSimulatorListening once it accepts.
std::unique_ptr<ChildProcess> startSimulator(int port, const std::string& dir, int rate = 0);
inline constexpr const char* kSimulatorListening = "lp_simulator listening on port";

// The environment of a fix_bridge serving `session` through NATS at
// `natsURL`, its store in `storeDir`, against the counterparty on loopback
// `simPort`.
std::map<std::string, std::string> bridgeEnv(const std::string& storeDir, int simPort,
                                             const std::string& natsURL,
                                             const std::string& session = "RUZU1");

}  // namespace fix::testing
