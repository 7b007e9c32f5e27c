#include "cmd/fix_bridge/bridge.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "cmd/fix_bridge/jetstream_store.h"
#include "cmd/fix_bridge/requests.h"
#include "cmd/fix_bridge/stats.h"
#include "cmd/fix_bridge/subjects.h"
#include "fix/base/fail.h"
#include "fix/base/log.h"
#include "fix/records_json.h"

namespace fix::bridge {
namespace {

constexpr const char* kQuotes = "FIX_QUOTES";
constexpr const char* kEvents = "FIX_EVENTS";
constexpr const char* kStatus = "FIX_STATUS";
constexpr const char* kOrders = "FIX_ORDERS";
// How long one publish waits for its ack before it is tried again.
constexpr int64_t kAckWaitMs = 5000;
// The pause after a publish that failed at once (NATS unreachable and the
// reconnect buffer full): the hook tries again after it, or at cancel.
constexpr auto kRetryPause = std::chrono::seconds(1);
// Publishes in flight at once; a quote that finds no room is dropped.
constexpr int64_t kMaxInFlight = 8192;
constexpr int64_t kNanos = 1000000000;
// The pauses between tries while NATS or JetStream is not ready at start:
// doubling from the first up to the last.
constexpr auto kFirstPause = std::chrono::milliseconds(250);
constexpr auto kLongestPause = std::chrono::seconds(5);

// A failure the start waits out: no server answers yet, or JetStream has
// no quorum or metadata leader yet.
Failure notReady(std::string what) {
  return Failure(Error(std::move(what), Error::Kind::kTimeout));
}

bool notReadyYet(natsStatus s, jsErrCode code) {
  return s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || s == NATS_NO_SERVER ||
         code == JSClusterNotAvailErr || code == JSInsufficientResourcesErr ||
         code == JSClusterNoPeersErr;
}

// A server's URL as the log shows it: without the user and password that
// FIX_NATS_URL may carry ("nats://user:password@host:port").
std::string loggedURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', host);
  if (at == std::string_view::npos || url.find('/', host) < at) return std::string(url);
  return std::string(url.substr(0, host)).append(url.substr(at + 1));
}

// libnats keeps its last error text per thread, so this must run on the thread whose call failed
// and before another library call there. With no text it falls back to the general wording for the
// status.
std::string natsError(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
}

// The acks awaited by one hand-over. Shared with the ack handler and the
// cancel callback, which may outlive the hook's call.
struct Batch {
  explicit Batch(SessionStats& s) : stats(s) {}
  SessionStats& stats;
  std::mutex mu;
  std::condition_variable cv;
  size_t inFlight = 0;           // guarded by mu
  bool over = false;             // guarded by mu: the hand-over has returned
  std::vector<natsMsg*> failed;  // guarded by mu: owned, to publish again
  bool cancelled = false;        // guarded by mu

  // Frees the messages nobody will publish again, such as those whose error ack came after a
  // cancel. It runs when the last holder lets go, which may be the ack handler or the cancel
  // callback.
  ~Batch() {
    for (natsMsg* m : failed) natsMsg_Destroy(m);
  }
};

// Ready once stop() is called: what a status watcher waits on beside its
// session's status.
class StopSignal : public WatchableQueue {
 public:
  bool hasRecord() const override { return stopped_.load(); }
  void addWatcher(std::shared_ptr<Signal> signal) override {
    std::lock_guard lock(mu_);
    watchers_.push_back(std::move(signal));
  }
  void removeWatcher(const std::shared_ptr<Signal>& signal) override {
    std::lock_guard lock(mu_);
    std::erase(watchers_, signal);
  }
  void stop() {
    // The flag is set before the watchers are notified, so a woken thread finds hasRecord() true.
    // A watcher added after this gets no notification but can already read the flag.
    stopped_ = true;
    std::lock_guard lock(mu_);
    for (const auto& s : watchers_) s->notify();
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Signal>> watchers_;
};

std::string orderKey(const std::string& sessionID, const std::string& clOrdID) {
  return escapeToken(sessionID) + "." + escapeToken(clOrdID);
}

// What the bucket keeps of one ClOrdID: its state (pending, sent or
// failed), the op that gave it (order or replace), the answer once there is
// one, the order's terms, and for a replace the ClOrdID it replaced.
struct Kept {
  std::string state;
  std::string op = "order";
  std::optional<std::string> reply;
  std::optional<NewOrder> order;
  std::string replaced;
};

std::string keptJSON(const Kept& k) {
  nlohmann::json j{{"state", k.state}, {"op", k.op}};
  if (k.reply) j["reply"] = *k.reply;
  if (k.order) j["order"] = orderFields(*k.order);
  if (!k.replaced.empty()) j["replaced"] = k.replaced;
  return dumpJSON(j);
}

// An entry read back; one that is not JSON holds nothing usable.
Kept readKept(const std::string& value, const std::string& clOrdID) {
  Kept k;
  const auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object()) return k;
  auto text = [&](const char* name) {
    return j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : std::string();
  };
  k.state = text("state");
  if (j.contains("op")) k.op = text("op");
  if (j.contains("reply") && j["reply"].is_string()) k.reply = text("reply");
  if (j.contains("order") && j["order"].is_object()) {
    if (auto r = parseRequest("order", j["order"].dump())) {
      k.order = r->order;
      k.order->ClOrdID = clOrdID;
    }
  }
  k.replaced = text("replaced");
  return k;
}

// The terms of an order from the state the gateway keeps of it, its time
// in force and expiry left out (the day order they then make passes the
// checks RestoreOrder makes, which a good-till-date order without its
// expiry would not).
NewOrder termsOf(const OrderStatus& st) {
  const OrderInstructions& in = st.Instructions;
  NewOrder o{.side = st.Side == "2" ? Side::kSell : Side::kBuy,
             .Quantity = st.OrderQty,
             .Symbol = st.Symbol,
             .Account = st.Account,
             .ClOrdID = st.ClOrdID,
             .ExecInst = in.ExecInst,
             .ExDestination = in.ExDestination,
             .Currency = in.Currency,
             .SecurityID = in.SecurityID,
             .SecurityIDSource = in.SecurityIDSource};
  if (st.OrdType == "2" || st.OrdType == "4") o.Price = st.Price;
  if ((st.OrdType == "3" || st.OrdType == "4") && in.StopPx != 0) o.StopPx = in.StopPx;
  if (in.MinQty != 0) o.MinQty = in.MinQty;
  if (in.MaxFloor != 0) o.MaxFloor = in.MaxFloor;
  return o;
}

class NatsBridge;

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What a session's request callback is given, and this instance's role for
// the session.
struct Served {
  NatsBridge* bridge = nullptr;
  std::string sessionID;
  // Until when this instance counts itself the session's active (steady
  // clock, ns): for ever without high availability; with it, the end of
  // what its last renewal of the lease covers, 0 while a standby. An
  // instance that was paused past it (SIGSTOP) neither answers requests
  // nor publishes the status before its next renewal says it still leads.
  std::atomic<int64_t> activeUntil{0};
  // Whether its requests are subscribed to; ends at stop() too.
  std::atomic<bool> serving{false};
  natsSubscription* sub = nullptr;  // guarded by the bridge's servingMu_

  bool active() const { return steadyNanos(std::chrono::steady_clock::now()) < activeUntil.load(); }
  bool answers() const { return serving && active(); }
};

class Hook : public HandOverHook {
 public:
  explicit Hook(NatsBridge& bridge) : bridge_(bridge) {}
  bool handOver(HandOver& records) override;

 private:
  // A plain reference: holding the hook does not keep the bridge alive, so the bridge must outlive
  // each call to handOver().
  NatsBridge& bridge_;
};

class NatsBridge : public Bridge {
 public:
  NatsBridge(Settings settings, std::shared_ptr<FIXGateway> gateway)
      : settings_(std::move(settings)),
        gateway_(std::move(gateway)),
        stats_(makeStats(settings_)) {}
  ~NatsBridge() override {
    stop();
    if (kv_ != nullptr) kvStore_Destroy(kv_);
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    if (opts_ != nullptr) natsOptions_Destroy(opts_);
    // Every libnats thread has ended before the callbacks' closure goes.
    nats_CloseAndWait(10000);
  }

  // Connected, with the streams and the bucket, or why not.
  Result<void> connect(const Pause& pause);
  std::shared_ptr<HandOverHook> hook() override { return hook_; }
  Result<void> serve() override;
  void setActive(const std::string& sessionID, bool active,
                 std::chrono::steady_clock::time_point until) override;
  void stop() override;
  std::function<std::string()> metrics() const override {
    return [stats = stats_, up = natsUp_] {
      return renderConnected(up->load(std::memory_order_relaxed)) + renderStats(*stats);
    };
  }

  bool handOver(HandOver& records);

 private:
  static void onAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* err, void* closure);
  static void onRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void onOtherRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void onClosed(natsConnection* nc, void* closure) {
    auto* self = static_cast<NatsBridge*>(closure);
    self->natsUp_->store(false);
    if (!self->stopping_.hasRecord()) {
      // libnats gives up on a connection the server ended with an error of
      // its own (not a plain loss): nothing here would be served again.
      // The records are safe (what was not acknowledged is asked for
      // again at the next logon), so a restart by the service manager is
      // the way back.
      const char* why = nullptr;
      natsConnection_GetLastError(nc, &why);
      logf("[BRIDGE] NATS connection closed for good ({}): exiting so that a restart gets it back",
           why != nullptr && *why != '\0' ? why : "no reason given");
      flushLog();
      std::_Exit(1);
    }
    std::lock_guard lock(self->closedMu_);
    self->closed_ = true;
    self->closedCv_.notify_all();
  }
  static void onDisconnected(natsConnection*, void* closure) {
    static_cast<NatsBridge*>(closure)->natsUp_->store(false);
    // The drain at the end closes the connection too; only a loss is news.
    if (static_cast<NatsBridge*>(closure)->stopping_.hasRecord()) return;
    logf("[BRIDGE] NATS connection lost, reconnecting");
  }
  static void onReconnected(natsConnection* nc, void* closure) {
    static_cast<NatsBridge*>(closure)->natsUp_->store(true);
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    logf("[BRIDGE] NATS reconnected to {}", loggedURL(url));
  }

  // One try of what connect() waits for; the steps done stay done.
  Result<void> tryConnect();
  Result<void> addStream(const char* name, const char* subject, bool lastPerSubject,
                         jsStorageType storage);
  natsStatus publish(natsMsg*& msg);
  // A session's request subscription, made and ended under servingMu_.
  Result<void> subscribe(Served& served);
  void unsubscribe(Served& served);
  void watchStatus(const Served& served);
  std::string serveRequest(const std::string& sessionID, const std::string& op,
                           std::string_view body);
  std::string placeOrder(const std::string& sessionID, const Request& r);
  std::string sendKept(const std::string& sessionID, const Request& r);
  // What became of an order an earlier run left pending: sent, or not
  // (with why); an error that leaves it pending when it cannot be told now.
  struct Resolved {
    bool sent = false;
    std::string error;
    bool retry = false;  // it stays pending: a later repeat asks again
  };
  Resolved resolvePending(const std::string& sessionID, const NewOrder& order);
  // Makes an order that an earlier run sent known to the gateway again, from
  // the bucket, before a cancel, replace or status names it. Nothing to do
  // for an order the gateway knows or the bucket does not. The error reply
  // when the request cannot go on.
  std::optional<std::string> knowOrder(const std::string& sessionID, const std::string& clOrdID);
  // Keeps a replace's new ClOrdID with the order's new terms.
  void keepReplace(const std::string& sessionID, const std::optional<OrderStatus>& before,
                   const OrderChange& change, const std::string& newID);
  Result<std::optional<Kept>> kept(const std::string& sessionID, const std::string& clOrdID);
  void keep(const std::string& sessionID, const std::string& clOrdID, const Kept& k, bool create);
  // A session the bridge does not serve (none connects it) counts nowhere.
  SessionStats& stats(const std::string& sessionID) const {
    const auto it = stats_->find(sessionID);
    return it != stats_->end() ? *it->second : *unserved_;
  }
  static std::shared_ptr<const std::map<std::string, std::shared_ptr<SessionStats>>> makeStats(
      const Settings& settings) {
    auto m = std::make_shared<std::map<std::string, std::shared_ptr<SessionStats>>>();
    for (const std::string& id : settings.sessions) (*m)[id] = std::make_shared<SessionStats>();
    return m;
  }

  const Settings settings_;
  const std::shared_ptr<FIXGateway> gateway_;
  // Fixed at the start: counting finds a session's counters without a lock.
  const std::shared_ptr<const std::map<std::string, std::shared_ptr<SessionStats>>> stats_;
  const std::unique_ptr<SessionStats> unserved_ = std::make_unique<SessionStats>();
  const std::shared_ptr<Hook> hook_ = std::make_shared<Hook>(*this);
  // Whether the connection to NATS is up, for /metrics (which may outlive
  // the bridge); set by libnats' callbacks.
  const std::shared_ptr<std::atomic<bool>> natsUp_ = std::make_shared<std::atomic<bool>>(false);
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
  std::set<std::string> streamsReady_;  // of connect()
  // Keys of orders this run refused because the bucket did not answer: a
  // pending entry found later under one of them was written late, with
  // nothing sent.
  std::mutex unsentMu_;
  std::set<std::string> unsent_;  // guarded by unsentMu_

  // The batch each business record's ack goes to, by Nats-Msg-Id.
  std::mutex acksMu_;
  // An entry is added before its message is published and removed by its ack, by a failed publish
  // or at the end of the hand-over. Where acksMu_ and a Batch's mutex are both needed they are
  // taken together with scoped_lock, so no lock order has to be kept by hand.
  std::unordered_map<std::string, std::shared_ptr<Batch>> awaiting_;  // guarded by acksMu_

  StopSignal stopping_;
  std::vector<std::thread> watchers_;
  std::vector<natsSubscription*> subs_;
  // One per session, made by serve() and fixed from then on.
  std::vector<std::unique_ptr<Served>> served_;
  // Held while a session's subscription is made or ended.
  std::mutex servingMu_;
  bool servingStopped_ = false;  // guarded by servingMu_: stop() has begun
  // Set by libnats once the connection is closed (the end of a drain).
  std::mutex closedMu_;
  std::condition_variable closedCv_;
  bool closed_ = false;  // guarded by closedMu_
  std::once_flag stopOnce_;
};

bool Hook::handOver(HandOver& records) { return bridge_.handOver(records); }

Result<void> NatsBridge::connect(const Pause& pause) {
  natsStatus s = natsOptions_Create(&opts_);
  std::vector<const char*> urls;
  for (const std::string& u : settings_.natsURLs) urls.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts_, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);  // for ever
  // Each publish is written at once rather than by libnats' flusher: a quote
  // reaches subscribers about 0.6 ms sooner, and a hand-over's acks too.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts_, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts_, onDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts_, onReconnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts_, onClosed, this);
  if (s == NATS_OK && !settings_.user.empty()) {
    s = natsOptions_SetUserInfo(opts_, settings_.user.c_str(), settings_.password.c_str());
  }
  if (s == NATS_OK && !settings_.credsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts_, settings_.credsFile.c_str(), nullptr);
  }
  if (s == NATS_OK && !settings_.caFile.empty()) {
    s = natsOptions_SetSecure(opts_, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(opts_, settings_.caFile.c_str());
  }
  if (s != NATS_OK) return fail("NATS options: {}", natsError(s));

  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds wait = kFirstPause;
  for (;;) {
    auto ready = tryConnect();
    if (ready || !ready.error().isTimeout()) return ready;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (settings_.natsWait && waited + wait > *settings_.natsWait) {
      return fail("{} (waited {}s for NATS)", ready.error().message(),
                  std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    }
    logf("[BRIDGE] NATS not ready: {}; waiting, next try in {} ms", ready.error().message(),
         wait.count());
    if (pause ? !pause(wait) : (std::this_thread::sleep_for(wait), false)) {
      return fail("stopped while waiting for NATS");
    }
    wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestPause);
  }
}

Result<void> NatsBridge::tryConnect() {
  if (nc_ == nullptr) {
    const natsStatus s = natsConnection_Connect(&nc_, opts_);
    if (s == NATS_NO_SERVER)
      return notReady(fmt::format("cannot connect to NATS: {}", natsError(s)));
    if (s != NATS_OK) return fail("cannot connect to NATS: {}", natsError(s));
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc_, url, sizeof url);
    natsUp_->store(true);
    logf("[BRIDGE] Connected to NATS at {}", loggedURL(url));
  }
  if (js_ == nullptr) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = kMaxInFlight;
    jo.PublishAsync.AckHandler = onAck;
    jo.PublishAsync.AckHandlerClosure = this;
    const natsStatus s = natsConnection_JetStream(&js_, nc_, &jo);
    if (s != NATS_OK) return fail("JetStream: {}", natsError(s));
  }
  // The quotes are kept in memory: storing each in a file held up their
  // delivery to subscribers by milliseconds now and then, and a quote lost
  // with a server's restart is replaced by the next one for its symbol.
  for (const auto& [name, subject, last, storage] :
       {std::tuple{kQuotes, "fix.md.>", true, js_MemoryStorage},
        std::tuple{kEvents, "fix.evt.>", false, js_FileStorage},
        std::tuple{kStatus, "fix.status.>", true, js_FileStorage}}) {
    if (streamsReady_.contains(name)) continue;
    if (auto ok = addStream(name, subject, last, storage); !ok) return ok;
    streamsReady_.insert(name);
  }
  if (kv_ == nullptr) {
    kvConfig kc;
    kvConfig_Init(&kc);
    kc.Bucket = kOrders;
    kc.TTL = static_cast<int64_t>(settings_.ordersTTL.count()) * kNanos;
    kc.Replicas = settings_.replicas;
    kc.StorageType = js_FileStorage;
    natsStatus s = js_CreateKeyValue(&kv_, js_, &kc);
    if (s != NATS_OK) s = js_KeyValue(&kv_, js_, kOrders);
    if (s != NATS_OK) {
      kv_ = nullptr;
      const std::string why = fmt::format("key-value bucket {}: {}", kOrders, natsError(s));
      // The bucket's calls give no error code: JetStream's words say it.
      const bool later = notReadyYet(s, static_cast<jsErrCode>(0)) ||
                         why.find("temporarily unavailable") != std::string::npos ||
                         why.find("insufficient resources") != std::string::npos ||
                         why.find("no suitable peers") != std::string::npos;
      return later ? notReady(why) : fail(Error(why));
    }
    logf("[BRIDGE] Bucket {} ready (TTL {}s)", kOrders, settings_.ordersTTL.count());
  }
  return {};
}

Result<void> NatsBridge::addStream(const char* name, const char* subject, bool lastPerSubject,
                                   jsStorageType storage) {
  jsStreamConfig c;
  jsStreamConfig_Init(&c);
  c.Name = name;
  const char* subjects[] = {subject};
  c.Subjects = subjects;
  c.SubjectsLen = 1;
  c.Storage = storage;
  c.Replicas = settings_.replicas;
  if (lastPerSubject) {
    c.MaxMsgsPerSubject = 1;
  } else {
    c.MaxAge = static_cast<int64_t>(settings_.eventsMaxAge.count()) * kNanos;
    c.Duplicates = static_cast<int64_t>(duplicateWindow(settings_).count()) * kNanos;
  }
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&info, js_, &c, nullptr, &code);
  if (s != NATS_OK && code == JSStreamNameExistErr) {
    // Made by an earlier run with other settings: they take this run's.
    s = js_UpdateStream(&info, js_, &c, nullptr, &code);
    if (s != NATS_OK && lastPerSubject && storage == js_MemoryStorage && !notReadyYet(s, code)) {
      // Its storage cannot change in place (an earlier run kept the quotes
      // in a file). It holds only the last quote of each symbol, which the
      // next one replaces: made again.
      logf("[BRIDGE] Stream {} cannot be updated ({}): made again in memory", name, natsError(s));
      if (info != nullptr) jsStreamInfo_Destroy(info);
      info = nullptr;
      s = js_DeleteStream(js_, name, nullptr, &code);
      if (s == NATS_OK) s = js_AddStream(&info, js_, &c, nullptr, &code);
    }
  }
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (s != NATS_OK && notReadyYet(s, code)) {
    return notReady(fmt::format("stream {}: {}", name, natsError(s)));
  }
  if (s != NATS_OK) return fail("stream {}: {}", name, natsError(s));
  logf("[BRIDGE] Stream {} ready on {} ({} replica{})", name, subject, settings_.replicas,
       settings_.replicas == 1 ? "" : "s");
  return {};
}

void NatsBridge::onAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* err, void* closure) {
  auto* self = static_cast<NatsBridge*>(closure);
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
    std::shared_ptr<Batch> batch;
    {
      std::lock_guard lock(self->acksMu_);
      auto it = self->awaiting_.find(id);
      if (it != self->awaiting_.end()) {
        batch = std::move(it->second);
        self->awaiting_.erase(it);
      }
    }
    if (batch) {
      std::lock_guard lock(batch->mu);
      batch->stats.acked(err == nullptr);
      if (!batch->over) {
        --batch->inFlight;
        batch->stats.pending(-1);
      }
      if (err != nullptr && !batch->over) {
        batch->failed.push_back(msg);  // the hook publishes it again
        msg = nullptr;
      }
      // The hook waits for the last ack or a failure: one wake-up a batch
      // rather than one an ack.
      if (batch->inFlight == 0 || !batch->failed.empty()) batch->cv.notify_all();
    }
  }
  // A quote or a status is not waited for: the next one replaces it.
  natsMsg_Destroy(msg);
}

// Publishes a business record, its ack awaited; on success the library owns
// the message.
natsStatus NatsBridge::publish(natsMsg*& msg) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kAckWaitMs;
  // On success the library sets `msg` to null. On failure the message is still the caller's, which
  // handOver() relies on to queue it again.
  return js_PublishMsgAsync(js_, &msg, &po);
}

bool NatsBridge::handOver(HandOver& records) {
  const std::string& session = records.sessionID();
  auto batch = std::make_shared<Batch>(stats(session));
  std::vector<std::string> ids;
  std::vector<natsMsg*> toSend;
  // One quote per symbol and message: the one after all its entries.
  const std::vector<bool> superseded = supersededQuotes(records.records());
  for (size_t i = 0; i < records.records().size(); ++i) {
    if (superseded[i]) continue;
    const HandedRecord& r = records.records()[i];
    const std::string subject = recordSubject(session, r.Item);
    const std::string body = recordText(r);
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(),
                       static_cast<int>(body.size())) != NATS_OK) {
      continue;  // out of memory: nothing else would work either
    }
    if (isQuote(r.Item)) {
      // A plain publish: FIX_QUOTES takes it in all the same, and no ack
      // comes back to be handled (it would only be thrown away). A quote
      // that missed the stream is replaced by the next one for its symbol.
      if (natsConnection_PublishMsg(nc_, msg) == NATS_OK) batch->stats.published(Stream::kQuotes);
      natsMsg_Destroy(msg);
      continue;
    }
    ids.push_back(messageID(session, r));
    natsMsgHeader_Set(msg, "Nats-Msg-Id", ids.back().c_str());
    toSend.push_back(msg);
  }
  records.onCancel([batch] {
    std::lock_guard lock(batch->mu);
    batch->cancelled = true;
    batch->cv.notify_all();
  });

  bool first = true;
  for (;;) {
    // Every message in toSend is awaited before it goes out, so its ack
    // finds its batch.
    {
      std::scoped_lock lock(acksMu_, batch->mu);
      for (natsMsg* m : toSend) {
        const char* id = nullptr;
        natsMsgHeader_Get(m, "Nats-Msg-Id", &id);
        awaiting_[id] = batch;
        ++batch->inFlight;
      }
      batch->stats.pending(static_cast<int64_t>(toSend.size()));
    }
    bool pause = false;
    natsStatus failure = NATS_OK;
    for (natsMsg*& m : toSend) {
      const char* id = nullptr;
      natsMsgHeader_Get(m, "Nats-Msg-Id", &id);
      const std::string key = id;
      const natsStatus s = publish(m);
      if (s == NATS_OK) {
        batch->stats.published(Stream::kEvents);
        continue;
      }
      pause = true;
      failure = s;
      batch->stats.publishFailed();
      std::scoped_lock lock(acksMu_, batch->mu);
      awaiting_.erase(key);
      --batch->inFlight;
      batch->stats.pending(-1);
      batch->failed.push_back(m);
      m = nullptr;
    }
    toSend.clear();
    if (pause && first) {
      logf("[BRIDGE] Publishing to {} failed for {}: {}; waiting for NATS", kEvents, session,
           natsError(failure));
    }
    first = false;

    std::unique_lock lock(batch->mu);
    if (pause) {
      batch->cv.wait_for(lock, kRetryPause, [&] { return batch->cancelled; });
    } else {
      batch->cv.wait(
          lock, [&] { return batch->cancelled || !batch->failed.empty() || batch->inFlight == 0; });
    }
    if (batch->cancelled) break;
    if (batch->failed.empty() && batch->inFlight == 0) break;
    toSend.swap(batch->failed);
  }

  {
    std::lock_guard lock(acksMu_);
    for (const std::string& id : ids) {
      auto it = awaiting_.find(id);
      if (it != awaiting_.end() && it->second == batch) awaiting_.erase(it);
    }
  }
  // Acks still to come (after a cancel) find no batch, or one that is
  // over: what they would have taken off the pending count goes now.
  std::lock_guard lock(batch->mu);
  batch->over = true;
  batch->stats.pending(-static_cast<int64_t>(batch->inFlight));
  batch->inFlight = 0;
  return !batch->cancelled;
}

// One subscription per session: libnats gives each its own thread, so a
// slow session never holds another's requests.
Result<void> NatsBridge::subscribe(Served& served) {
  const std::string subject = requestSubject(served.sessionID, "*");
  natsStatus s = natsConnection_Subscribe(&served.sub, nc_, subject.c_str(), onRequest, &served);
  if (s != NATS_OK) {
    served.sub = nullptr;
    return fail("subscribe to {}: {}", subject, natsError(s));
  }
  served.serving = true;
  logf("[BRIDGE] Serving requests on {}", subject);
  return {};
}

void NatsBridge::unsubscribe(Served& served) {
  served.serving = false;
  if (served.sub == nullptr) return;
  natsSubscription_Unsubscribe(served.sub);
  natsSubscription_Destroy(served.sub);
  served.sub = nullptr;
  // Without high availability only stop() ends one, and its line says so.
  if (settings_.ha) {
    logf("[BRIDGE] No longer serving requests on {}", requestSubject(served.sessionID, "*"));
  }
}

Result<void> NatsBridge::serve() {
  for (const std::string& id : settings_.sessions) {
    served_.push_back(std::make_unique<Served>());
    Served& served = *served_.back();
    served.bridge = this;
    served.sessionID = id;
    // Under high availability a session's requests are subscribed to only
    // while this instance is its active (setActive): a standby never
    // answers one, and a request reaches the active alone.
    if (settings_.ha) {
      stats(id).setActive(false);
    } else {
      served.activeUntil = std::numeric_limits<int64_t>::max();
      std::lock_guard lock(servingMu_);
      if (auto ok = subscribe(served); !ok) return ok;
    }
    watchers_.emplace_back([this, &served] { watchStatus(served); });
  }
  // Requests for sessions not served here get an answer too, rather than
  // a requester's time-out.
  natsSubscription* sub = nullptr;
  if (natsStatus s = natsConnection_Subscribe(&sub, nc_, "fix.req.>", onOtherRequest, this);
      s != NATS_OK) {
    return fail("subscribe to fix.req.>: {}", natsError(s));
  }
  subs_.push_back(sub);
  // Once the server holds the subscriptions, a request finds a responder.
  if (natsStatus s = natsConnection_FlushTimeout(nc_, kAckWaitMs); s != NATS_OK) {
    return fail("subscribe to fix.req: {}", natsError(s));
  }
  return {};
}

void NatsBridge::setActive(const std::string& sessionID, bool active,
                           std::chrono::steady_clock::time_point until) {
  const auto it = std::find_if(served_.begin(), served_.end(),
                               [&](const auto& s) { return s->sessionID == sessionID; });
  if (it == served_.end()) return;
  Served& served = **it;
  served.activeUntil = active ? steadyNanos(until) : 0;
  std::lock_guard lock(servingMu_);
  stats(sessionID).setActive(active);
  if (!active) {
    unsubscribe(served);
    return;
  }
  if (served.sub != nullptr || servingStopped_) return;
  if (auto ok = subscribe(served); !ok) {
    logf("[BRIDGE] {}", ok.error());
    return;
  }
  // Once the server holds the subscription, a request finds this instance.
  if (natsStatus s = natsConnection_FlushTimeout(nc_, kAckWaitMs); s != NATS_OK) {
    logf(
        "[BRIDGE] Subscribing to the requests of {}: {}; libnats subscribes again once NATS "
        "answers",
        sessionID, natsError(s));
  }
}

void NatsBridge::onOtherRequest(natsConnection* nc, natsSubscription*, natsMsg* msg,
                                void* closure) {
  const auto* self = static_cast<const NatsBridge*>(closure);
  const std::string_view subject = natsMsg_GetSubject(msg);
  const std::string_view rest = subject.substr(std::string_view("fix.req.").size());
  const size_t dot = rest.find('.');
  const std::string_view token = rest.substr(0, dot);
  const auto served = std::find_if(self->served_.begin(), self->served_.end(), [&](const auto& s) {
    return escapeToken(s->sessionID) == token;
  });
  const bool plain =
      dot != std::string_view::npos && rest.find('.', dot + 1) == std::string_view::npos;
  const char* to = natsMsg_GetReply(msg);
  const bool known = served != self->served_.end();
  // A session's well-formed request is its subscription's to answer, and
  // a malformed one the active's alone: a standby says nothing of either.
  const bool answer = !known || (!plain && (*served)->answers());
  if (answer && to != nullptr && *to != '\0') {
    const std::string reply =
        errorReply(known ? fmt::format("malformed request subject {:?}", subject)
                         : fmt::format("unknown session {:?}", token));
    natsConnection_Publish(nc, to, reply.data(), static_cast<int>(reply.size()));
  }
  natsMsg_Destroy(msg);
}

void NatsBridge::onRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  const auto* served = static_cast<const Served*>(closure);
  if (!served->answers()) {
    // Delivered as this instance stopped being the active, or after a
    // pause past its lease: the active answers it, or the requester's
    // retry reaches the next one.
    natsMsg_Destroy(msg);
    return;
  }
  const std::string subject = natsMsg_GetSubject(msg);
  const std::string op = subject.substr(subject.rfind('.') + 1);
  const char* data = natsMsg_GetData(msg);
  const std::string_view body(data != nullptr ? data : "",
                              static_cast<size_t>(natsMsg_GetDataLength(msg)));
  const std::string reply = served->bridge->serveRequest(served->sessionID, op, body);
  const auto answer = nlohmann::json::parse(reply, nullptr, false);
  served->bridge->stats(served->sessionID)
      .request(op, answer.is_object() && answer.value("ok", false));
  if (const char* to = natsMsg_GetReply(msg); to != nullptr && *to != '\0') {
    natsConnection_Publish(nc, to, reply.data(), static_cast<int>(reply.size()));
  }
  natsMsg_Destroy(msg);
}

std::string NatsBridge::serveRequest(const std::string& sessionID, const std::string& op,
                                     std::string_view body) {
  auto r = parseRequest(op, body);
  if (!r) {
    logf("[BRIDGE] Refused {} request for {}: {}", op, sessionID, r.error().message());
    return errorReply(r.error().message());
  }
  Result<std::string> id = fail("unhandled op");
  if (r->op == "order") return placeOrder(sessionID, *r);
  // An order sent before a restart is known again first.
  const std::string& named = r->op == "status" ? r->clOrdID : r->origClOrdID;
  if (r->op == "cancel" || r->op == "replace" || r->op == "status") {
    if (auto refused = knowOrder(sessionID, named)) return *refused;
  }
  if (r->op == "send") {
    auto seq = gateway_->SendMessage(sessionID, r->msgType, r->fields);
    if (!seq) return errorReply(seq.error().message(), retryable(seq.error()));
    return sentReply(*seq);
  }
  const RequestOptions options{.Fields = r->fields};
  if (r->op == "cancel") {
    id = gateway_->CancelOrder(sessionID, r->origClOrdID, r->clOrdID, options);
  }
  if (r->op == "replace") {
    const auto before = gateway_->OrderState(r->origClOrdID);
    id = gateway_->ReplaceOrder(sessionID, r->origClOrdID, r->change);
    if (id) keepReplace(sessionID, before, r->change, *id);
  }
  if (r->op == "status") id = gateway_->RequestOrderStatus(sessionID, r->clOrdID, options);
  if (r->op == "positions") id = gateway_->RequestPositions(sessionID, r->account, options);
  if (r->op == "trades") id = gateway_->RequestTradeCaptureReports(sessionID, options);
  if (r->op == "seclist") id = gateway_->RequestSecurityList(sessionID, options);
  if (r->op == "subscribe") id = gateway_->SubscribeMarketData(sessionID, r->symbol, options);
  if (r->op == "unsubscribe") {
    auto ok = gateway_->UnsubscribeMarketData(sessionID, r->symbol, options);
    id = ok ? Result<std::string>(r->symbol) : fail(ok.error());
  }
  if (!id) return errorReply(id.error().message(), retryable(id.error()));
  return okReply(*id);
}

// The entry of a ClOrdID: none when the bucket has no such key, an error
// when it cannot be read.
Result<std::optional<Kept>> NatsBridge::kept(const std::string& sessionID,
                                             const std::string& clOrdID) {
  kvEntry* e = nullptr;
  const natsStatus s = kvStore_Get(&e, kv_, orderKey(sessionID, clOrdID).c_str());
  if (s == NATS_NOT_FOUND) return std::optional<Kept>();
  if (s != NATS_OK) return fail("{} ({})", kStoreUnavailable, natsError(s));
  Kept k = readKept(kvEntry_ValueString(e), clOrdID);
  kvEntry_Destroy(e);
  return std::optional<Kept>(std::move(k));
}

void NatsBridge::keep(const std::string& sessionID, const std::string& clOrdID, const Kept& k,
                      bool create) {
  const std::string key = orderKey(sessionID, clOrdID);
  const std::string value = keptJSON(k);
  const natsStatus s = create ? kvStore_CreateString(nullptr, kv_, key.c_str(), value.c_str())
                              : kvStore_PutString(nullptr, kv_, key.c_str(), value.c_str());
  if (s != NATS_OK) {
    logf("[BRIDGE] Could not record order {} on {} as {}: {}", clOrdID, sessionID, k.state,
         natsError(s));
  }
}

// An order with a ClOrdID is written to the bucket as pending, with its
// terms, before it is sent, and its answer after: a repeat gets that answer
// and sends nothing. An order without one is kept once sent, so that a
// later run knows it too.
std::string NatsBridge::placeOrder(const std::string& sessionID, const Request& r) {
  if (r.order.ClOrdID.empty()) {
    auto id = gateway_->SendOrder(sessionID, r.order);
    if (!id) return errorReply(id.error().message(), retryable(id.error()));
    NewOrder sent = r.order;
    sent.ClOrdID = *id;
    keep(sessionID, *id, Kept{.state = "sent", .reply = okReply(*id), .order = sent}, true);
    return okReply(*id);
  }
  const std::string& clOrdID = r.order.ClOrdID;
  const std::string key = orderKey(sessionID, clOrdID);
  const std::string pending = keptJSON(Kept{.state = "pending", .order = r.order});
  natsStatus s = kvStore_CreateString(nullptr, kv_, key.c_str(), pending.c_str());
  if (s != NATS_OK) {
    auto before = kept(sessionID, clOrdID);
    if (!before || !*before) {
      // Not there, yet not written: the bucket is out of reach, and an
      // order sent now could not be kept from going twice. The write that
      // timed out may still land later; this run knows it sent nothing.
      std::lock_guard lock(unsentMu_);
      unsent_.insert(key);
      return errorReply(fmt::format("order not sent: {} ({})", kStoreUnavailable, natsError(s)),
                        true);
    }
    const Kept& k = **before;
    bool ours = false;
    {
      std::lock_guard lock(unsentMu_);
      ours = k.state == "pending" && unsent_.contains(key);
    }
    if (ours && k.order && orderFields(*k.order) == orderFields(r.order)) {
      // The pending entry of a refusal of this run, written late: nothing
      // was sent under it, so the retry takes it over.
      logf("[BRIDGE] Order {} on {}: the entry of its refusal was written late; taken over",
           clOrdID, sessionID);
      const natsStatus d = kvStore_Delete(kv_, key.c_str());
      s = d == NATS_OK ? kvStore_CreateString(nullptr, kv_, key.c_str(), pending.c_str()) : d;
      if (s != NATS_OK) {
        return errorReply(fmt::format("order not sent: {} ({})", kStoreUnavailable, natsError(s)),
                          true);
      }
      std::lock_guard lock(unsentMu_);
      unsent_.erase(key);
      return sendKept(sessionID, r);
    }
    // The same ClOrdID with other terms is another order, which must not
    // pass for the one placed under it.
    if (k.op != "order" || (k.order && orderFields(*k.order) != orderFields(r.order))) {
      logf("[BRIDGE] Refused order {} on {}: the ClOrdID was used for a different order", clOrdID,
           sessionID);
      return errorReply(fmt::format("ClOrdID {} was used for a different order", clOrdID));
    }
    if (k.reply) {
      logf("[BRIDGE] Repeated order {} on {}: answered as before", clOrdID, sessionID);
      return *k.reply;
    }
    if (!k.order) {
      // Left by a run that did not keep the terms: nothing to ask with.
      logf("[BRIDGE] Order {} on {} left pending by an earlier run: not sent again", clOrdID,
           sessionID);
      return errorReply(fmt::format(
          "order {} was left pending by an earlier run and its fate is unknown here; it is not "
          "sent again: look for its execution reports on fix.evt",
          clOrdID));
    }
    const Resolved done = resolvePending(sessionID, *k.order);
    return done.sent ? okReply(clOrdID) : errorReply(done.error, done.retry);
  }
  {
    std::lock_guard lock(unsentMu_);
    unsent_.erase(key);
  }
  return sendKept(sessionID, r);
}

// Sends an order whose pending entry is written, and writes its answer;
// a refusal of the moment frees its ClOrdID instead.
std::string NatsBridge::sendKept(const std::string& sessionID, const Request& r) {
  const std::string& clOrdID = r.order.ClOrdID;
  const std::string key = orderKey(sessionID, clOrdID);
  auto id = gateway_->SendOrder(sessionID, r.order);
  if (!id && retryable(id.error())) {
    // Not sent, for a reason of the moment: the ClOrdID is free again, so
    // that the retry the reply invites is a new attempt, not this answer.
    if (const natsStatus d = kvStore_Delete(kv_, key.c_str()); d != NATS_OK) {
      logf("[BRIDGE] Could not free ClOrdID {} on {} after a refusal: {}", clOrdID, sessionID,
           natsError(d));
    }
    return errorReply(id.error().message(), true);
  }
  if (!id && storeOutcomeUnknown(id.error().message())) {
    // Its append went unanswered: the stream may hold it, and whoever has
    // the session next resends what the stream holds. Left pending, the
    // retry asks the counterparty what became of it.
    logf("[BRIDGE] Order {} on {}: its append went unanswered; left pending", clOrdID, sessionID);
    return errorReply(id.error().message(), true);
  }
  const std::string reply = id ? okReply(*id) : errorReply(id.error().message());
  keep(sessionID, clOrdID, Kept{.state = id ? "sent" : "failed", .reply = reply, .order = r.order},
       false);
  return reply;
}

// An entry left pending by a run that ended between writing it and writing
// the answer: the order may or may not have gone out. It is never sent
// again. An OrderStatusRequest settles it: an execution report that shows
// the counterparty knows the order means sent; one that says it does not
// (OrdStatus REJECTED without an OrderID), or none within pendingWait,
// means not sent. The answer is written, so later repeats get it at once.
NatsBridge::Resolved NatsBridge::resolvePending(const std::string& sessionID,
                                                const NewOrder& order) {
  const std::string& clOrdID = order.ClOrdID;
  auto unresolved = [&](const std::string& why) {
    logf("[BRIDGE] Order {} on {} left pending by an earlier run: not resolved now: {}", clOrdID,
         sessionID, why);
    return Resolved{.error = fmt::format(
                        "order {} was left pending by an earlier run and cannot be resolved now "
                        "({}); it is not sent again",
                        clOrdID, why),
                    .retry = true};
  };
  if (!gateway_->OrderState(clOrdID)) {
    if (auto ok = gateway_->RestoreOrder(sessionID, order); !ok) {
      return unresolved(ok.error().message());
    }
  }
  // The answer comes back through the hand-over onto fix.evt: listened for
  // before the request goes.
  natsSubscription* sub = nullptr;
  const std::string subject = "fix.evt." + escapeToken(sessionID) + ".exec";
  if (natsStatus s = natsConnection_SubscribeSync(&sub, nc_, subject.c_str()); s != NATS_OK) {
    return unresolved(natsError(s));
  }
  auto asked = gateway_->RequestOrderStatus(sessionID, clOrdID);
  if (!asked) {
    natsSubscription_Destroy(sub);
    return unresolved(asked.error().message());
  }
  logf(
      "[BRIDGE] Order {} on {} left pending by an earlier run: asked the counterparty for its "
      "status",
      clOrdID, sessionID);
  const auto deadline = std::chrono::steady_clock::now() + settings_.pendingWait;
  std::optional<nlohmann::json> report;
  while (!report) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    natsMsg* msg = nullptr;
    if (left.count() <= 0 || natsSubscription_NextMsg(&msg, sub, left.count()) != NATS_OK) break;
    auto j = nlohmann::json::parse(
        std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))),
        nullptr, false);
    natsMsg_Destroy(msg);
    if (j.is_object() && j.value("clOrdID", "") == clOrdID) report = std::move(j);
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);

  Resolved done;
  if (const auto why = whyNotSent(report ? &*report : nullptr, settings_.pendingWait)) {
    done.error = fmt::format(
        "order {} was left pending by an earlier run and {}: taken as not sent; it is not sent "
        "again",
        clOrdID, *why);
  } else {
    done.sent = true;
  }
  logf("[BRIDGE] Order {} on {} left pending by an earlier run: resolved as {}", clOrdID, sessionID,
       done.sent ? "sent" : "not sent");
  keep(sessionID, clOrdID,
       Kept{.state = done.sent ? "sent" : "failed",
            .reply = done.sent ? okReply(clOrdID) : errorReply(done.error),
            .order = order},
       false);
  return done;
}

std::optional<std::string> NatsBridge::knowOrder(const std::string& sessionID,
                                                 const std::string& clOrdID) {
  if (clOrdID.empty() || gateway_->OrderState(clOrdID)) return {};
  auto found = kept(sessionID, clOrdID);
  if (!found) return errorReply(found.error().message(), true);
  if (!*found || !(*found)->order) return {};  // the gateway's "unknown order" answers
  const Kept& k = **found;
  if (k.state == "pending") {
    const Resolved done = resolvePending(sessionID, *k.order);
    if (!done.sent) return errorReply(done.error, done.retry);
    return {};  // resolving it restored it
  }
  if (k.state != "sent") return {};  // never sent: unknown to the counterparty too
  // A replace's ClOrdID brings the ones it replaced, as far as they are
  // kept and not known already.
  std::vector<std::string> earlier;
  std::string replaced = k.replaced;
  for (int hops = 0; !replaced.empty() && hops < 100; ++hops) {
    if (gateway_->OrderState(replaced)) break;
    earlier.push_back(replaced);
    auto before = kept(sessionID, replaced);
    if (!before || !*before) break;
    replaced = (*before)->replaced;
  }
  if (auto ok = gateway_->RestoreOrder(sessionID, *k.order, earlier); !ok) {
    return errorReply(ok.error().message());
  }
  logf("[BRIDGE] Order {} on {} sent by an earlier run: known again from {}", clOrdID, sessionID,
       kOrders);
  return {};
}

void NatsBridge::keepReplace(const std::string& sessionID, const std::optional<OrderStatus>& before,
                             const OrderChange& change, const std::string& newID) {
  if (!before) return;
  // The terms it had: as kept (time in force included), else as the
  // gateway knows them.
  NewOrder terms = termsOf(*before);
  if (auto k = kept(sessionID, before->ClOrdID); k && *k && (*k)->order) terms = *(*k)->order;
  terms.Quantity = change.Quantity;
  if (change.Price) terms.Price = change.Price;
  if (change.TIF) terms.TIF = *change.TIF;
  if (change.TIF && *change.TIF != TimeInForce::kGoodTillDate) {
    terms.ExpireTime.reset();
    terms.ExpireDate.clear();
  }
  if (change.StopPx) terms.StopPx = change.StopPx;
  if (change.ExpireTime || !change.ExpireDate.empty()) {
    terms.ExpireTime = change.ExpireTime;
    terms.ExpireDate = change.ExpireDate;
  }
  if (change.MinQty) terms.MinQty = change.MinQty;
  if (change.MaxFloor) terms.MaxFloor = change.MaxFloor;
  if (change.ExecInst) terms.ExecInst = *change.ExecInst;
  // The type the prices now make (a Price on a stop makes a stop-limit).
  terms.Type.reset();
  terms.ClOrdID = newID;
  keep(sessionID, newID,
       Kept{.state = "sent",
            .op = "replace",
            .reply = okReply(newID),
            .order = terms,
            .replaced = before->ClOrdID},
       true);
}

// The status at each change, and while logged on at least once a heartbeat
// interval, with the numbers and the time of the last message received as
// they are then. Under high availability by the active alone, naming
// itself: the last status on the stream is the active's view, never a
// standby's DISCONNECTED, and a fenced instance publishes nothing more.
void NatsBridge::watchStatus(const Served& served) {
  const std::string& sessionID = served.sessionID;
  const auto hb = settings_.heartbeats.find(sessionID);
  const std::chrono::seconds every =
      hb != settings_.heartbeats.end() ? hb->second : std::chrono::seconds(30);
  std::string last;
  for (bool first = true;; first = false) {
    auto info = gateway_->GetDetailedStatus();
    const auto it = info.find(sessionID);
    if (it == info.end()) return;
    const bool due = first || it->second.Status != last || it->second.Status == kLoggedIn;
    last = it->second.Status;
    if (due && served.active()) {
      nlohmann::json j = it->second;
      if (settings_.ha) {
        j["role"] = "active";
        j["instance"] = settings_.instance;
      }
      const std::string body = dumpJSON(j);
      natsMsg* msg = nullptr;
      const std::string subject = statusSubject(sessionID);
      if (natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(),
                         static_cast<int>(body.size())) == NATS_OK) {
        if (js_PublishMsgAsync(js_, &msg, nullptr) == NATS_OK) {
          stats(sessionID).published(Stream::kStatus);
        } else {
          natsMsg_Destroy(msg);
        }
      }
    }
    auto watch = gateway_->WatchStatus(sessionID, last);
    if (!watch) return;
    Waiter waiter({watch->get(), &stopping_});
    const auto ready = waiter.waitUntil(std::chrono::steady_clock::now() + every);
    if (ready && *ready == 1) return;
  }
}

void NatsBridge::stop() {
  std::call_once(stopOnce_, [this] {
    if (nc_ == nullptr) return;
    logf("[BRIDGE] Stopping: no more requests");
    {
      std::lock_guard lock(servingMu_);
      servingStopped_ = true;
      for (const auto& served : served_) unsubscribe(*served);
    }
    for (natsSubscription* sub : subs_) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
    subs_.clear();
    logf("[FIX] Closing the gateway");
    (void)gateway_->Close();
    stopping_.stop();
    for (std::thread& t : watchers_) t.join();
    watchers_.clear();
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kAckWaitMs;
    if (js_PublishAsyncComplete(js_, &po) != NATS_OK) {
      logf("[BRIDGE] Some publishes were not acknowledged before the end");
    }
    logf("[BRIDGE] Draining NATS");
    if (natsConnection_DrainTimeout(nc_, kAckWaitMs) == NATS_OK) {
      // A drain ends by closing the connection, within its time-out.
      std::unique_lock lock(closedMu_);
      closedCv_.wait_for(lock, std::chrono::milliseconds(kAckWaitMs + 1000),
                         [&] { return closed_; });
    }
    natsConnection_Close(nc_);
    logf("[BRIDGE] Stopped");
  });
}

}  // namespace

Result<std::unique_ptr<Bridge>> startBridge(const Settings& settings,
                                            std::shared_ptr<FIXGateway> gateway,
                                            const Pause& pause) {
  auto bridge = std::make_unique<NatsBridge>(settings, std::move(gateway));
  if (auto ok = bridge->connect(pause); !ok) return fail(ok.error());
  return std::unique_ptr<Bridge>(std::move(bridge));
}

}  // namespace fix::bridge
