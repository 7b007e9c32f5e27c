/*
 * Runs a nats-server as a child process and talks to it through libnats. A failed connection does
 * not throw: the client keeps null handles, so check `connected()` before any other call. Payloads
 * are parsed with exceptions off, so text that is not JSON comes back as a discarded value.
 */
#include "bridge/nats_support.h"

#include <fstream>

#include "support/loopback.h"

namespace fix::testing {

NatsServer::NatsServer(const std::string& config) {
  port_ = freeLoopbackPort();
  const std::string conf = dir_.file("nats.conf");
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the server starts.
  std::ofstream(conf) << "listen: 127.0.0.1:" << port_ << "\n"
                      << "jetstream { store_dir: \"" << dir_.file("js") << "\" }\n"
                      << config << "\n";
  proc_ =
      std::make_unique<ChildProcess>("/usr/sbin/nats-server", std::vector<std::string>{"-c", conf});
  proc_->waitForLine("Server is ready", std::chrono::seconds(10));
}

// Takes over `extra`: its URL and time-out are overwritten, and it is destroyed even when
// connecting fails, so the caller must not use it afterwards.
NatsClient::NatsClient(const std::string& url, natsOptions* extra) {
  natsOptions* opts = extra;
  if (opts == nullptr) natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetTimeout(opts, 5000);
  if (natsConnection_Connect(&nc_, opts) != NATS_OK) nc_ = nullptr;
  natsOptions_Destroy(opts);
  if (nc_ != nullptr) natsConnection_JetStream(&js_, nc_, nullptr);
}

NatsClient::~NatsClient() {
  // The JetStream context was made from the connection, so it goes first.
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

nlohmann::json NatsClient::request(const std::string& subject, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), body.data(),
                                              static_cast<int>(body.size()), timeout.count());
  // Any failed status ends here, not just a time-out.
  if (s != NATS_OK) return {{"noReply", natsStatus_GetText(s)}};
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
  // A failed subscription looks the same to the caller as a subject without messages.
  if (js_SubscribeSync(&sub, js_, subject.c_str(), nullptr, &so, nullptr) != NATS_OK) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `until` sees the empty list first. The deadline covers the whole read: with 1000 ms, a message
  // after 300 ms leaves at most 700 ms for the next.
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
  // Passed as a C string, so a value ends at its first zero byte.
  const bool ok = kvStore_PutString(nullptr, kv, key.c_str(), value.c_str()) == NATS_OK;
  kvStore_Destroy(kv);
  return ok;
}

nlohmann::json NatsClient::last(const std::string& stream, const std::string& subject) {
  natsMsg* msg = nullptr;
  if (js_GetLastMsg(&msg, js_, stream.c_str(), subject.c_str(), nullptr, nullptr) != NATS_OK) {
    // Becomes a JSON null, whatever the lookup's error was.
    return nullptr;
  }
  auto j = nlohmann::json::parse(
      std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))), nullptr,
      false);
  natsMsg_Destroy(msg);
  return j;
}

}  // namespace fix::testing
