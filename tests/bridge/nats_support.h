// A real nats-server with JetStream for the bridge's tests, on a free
// loopback port with its store in a temporary directory, and a small
// libnats client: requests with their replies, and the messages a stream
// holds on a subject.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/process.h"

namespace fix::testing {

class NatsServer {
 public:
  // `config`: extra lines of the server's configuration file.
  explicit NatsServer(const std::string& config = "");
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  ChildProcess& process() { return *proc_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

class NatsClient {
 public:
  explicit NatsClient(const std::string& url, natsOptions* extra = nullptr);
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  bool connected() const { return nc_ != nullptr; }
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

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace fix::testing
