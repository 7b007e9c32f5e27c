#include "cmd/fix_bridge/jetstream_store.h"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "cmd/fix_bridge/subjects.h"
#include "fix/base/fail.h"
#include "fix/base/log.h"

namespace fix::bridge {
namespace {

constexpr const char* kKind = "Fix-Kind";
constexpr const char* kSeqNum = "Fix-MsgSeqNum";
constexpr const char* kInstance = "Fix-Instance";
constexpr const char* kLeaseRevision = "Fix-Lease-Revision";

// What a refused write says, after the subject or the session it names.
constexpr std::string_view kNotHeld = "this instance does not hold the session's lease";
constexpr std::string_view kNotRead = " was not read";
constexpr std::string_view kWrittenSince = " since this one read it";
constexpr std::string_view kNotAcknowledged = " not acknowledged: ";

// How long a write is asked again while unanswered (a stream's election
// takes some seconds), and the pause between two askings.
constexpr auto kUnansweredFor = std::chrono::seconds(15);
constexpr auto kAskAgainAfter = std::chrono::milliseconds(250);

std::optional<int64_t> number(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

std::string header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || v == nullptr) return {};
  return v;
}

std::string_view body(natsMsg* m) {
  const char* data = natsMsg_GetData(m);
  return data == nullptr ? std::string_view()
                         : std::string_view(data, static_cast<size_t>(natsMsg_GetDataLength(m)));
}

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using OwnedMsg = std::unique_ptr<natsMsg, MsgDeleter>;

}  // namespace

// Whether this instance may write a session: until the end of its lease as
// last renewed, counted from before the renewal was asked for (the server
// counts the TTL from later), so that an instance paused past its lease
// finds it over at its first write, before any renewal tells it so.
struct LeaseHolding {
  std::atomic<int64_t> until{0};  // steady clock, ns since its epoch; 0: not held
  std::atomic<uint64_t> refusals{0};
  bool live() const {
    return std::chrono::steady_clock::now().time_since_epoch().count() < until.load();
  }
};

// The JetStream context the stores share; null once it is closed.
struct StoreLink {
  std::shared_mutex mu;
  jsCtx* js = nullptr;
  // Guards the two maps below, alone: a store call holds `mu` for as long
  // as it waits for the server, and the lease's renewals must not wait
  // behind it.
  std::mutex holdMu;
  // Per session, while this instance holds its lease and how often the
  // store refused a write.
  std::map<std::string, std::shared_ptr<LeaseHolding>> holding;
  // Per session, the revision at which this instance took its lease.
  std::map<std::string, uint64_t> leaseRevision;
};

namespace {

class JetStreamStore final : public SessionStore {
 public:
  JetStreamStore(std::shared_ptr<StoreLink> link, const std::string& sessionID,
                 std::string instance, std::chrono::milliseconds wait,
                 std::shared_ptr<LeaseHolding> holding = nullptr)
      : link_(std::move(link)),
        holding_(std::move(holding)),
        sessionID_(sessionID),
        stream_(sessionStreamName(sessionID)),
        subject_(sessionStateSubject(sessionID)),
        instance_(std::move(instance)),
        wait_(wait) {}

  Result<Numbers> load() override {
    std::shared_lock lock(link_->mu);
    js_ = link_->js;
    if (js_ == nullptr) return fail("the NATS connection is closed");
    loaded_ = false;
    index_.clear();
    saved_ = {};
    highest_ = 0;
    jsOptions o = options();
    natsMsg* raw = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetLastMsg(&raw, js_, stream_.c_str(), subject_.c_str(), &o, &code);
    OwnedMsg last(raw);
    if (s == NATS_NOT_FOUND || code == JSNoMessageFoundErr) {
      // Nothing yet. A write that expects no record is not checked safely
      // by a clustered stream of nats-server 2.9, so the session's first
      // record is written unconditionally: it carries no state, and a
      // second instance doing the same only makes the first one's view
      // stale.
      auto opened = write("open", nullptr, {}, /*conditioned=*/false);
      if (!opened) return fail(opened.error());
      loaded_ = true;
      return Numbers{};
    }
    if (s != NATS_OK) return fail("{} on {}: {}", subject_, stream_, natsStatusText(s));
    const uint64_t lastSeq = natsMsg_GetSequence(last.get());
    if (auto read = readAll(lastSeq); !read) return fail(read.error());
    last_ = lastSeq;
    loaded_ = true;
    return Numbers{.out = std::max(saved_.out, highest_), .in = saved_.in};
  }

  Result<void> saveNumbers(const Numbers& n) override {
    std::shared_lock lock(link_->mu);
    js_ = link_->js;
    // The outbound number is witnessed by the appends; only a change of the
    // inbound one (or a reset) is worth a round trip.
    if (loaded_ && n.in == saved_.in && n.out >= saved_.out) return {};
    const std::string text = fmt::format("{}:{}", n.out, n.in);
    if (auto ok = write("numbers", {}, text); !ok) return fail(ok.error());
    saved_ = n;
    return {};
  }

  Result<void> append(int64_t msgSeqNum, std::string_view msg) override {
    std::shared_lock lock(link_->mu);
    js_ = link_->js;
    const std::string seq = std::to_string(msgSeqNum);
    auto written = write("msg", seq.c_str(), msg);
    if (!written) return fail(written.error());
    highest_ = std::max(highest_, msgSeqNum);
    if (!msg.empty()) index_[msgSeqNum] = *written;
    return {};
  }

  std::optional<std::string> get(int64_t msgSeqNum) override {
    auto it = index_.find(msgSeqNum);
    if (it == index_.end()) return std::nullopt;
    std::shared_lock lock(link_->mu);
    js_ = link_->js;
    if (js_ == nullptr) return std::nullopt;
    jsOptions o = options();
    natsMsg* raw = nullptr;
    if (js_GetMsg(&raw, js_, stream_.c_str(), it->second, &o, nullptr) != NATS_OK) {
      logf("[BRIDGE] Message {} of {} could not be read back from {}", msgSeqNum, sessionID_,
           stream_);
      return std::nullopt;
    }
    OwnedMsg m(raw);
    return std::string(body(m.get()));
  }

  Result<void> reset() override {
    std::shared_lock lock(link_->mu);
    js_ = link_->js;
    auto written = write("reset", {}, {});
    if (!written) return fail(written.error());
    index_.clear();
    saved_ = {};
    highest_ = 0;
    purgeBefore(*written);
    return {};
  }

 private:
  jsOptions options() const {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = wait_.count();
    return o;
  }

  // What came before a reset no longer counts: without this a session that
  // resets every day would grow its stream for ever. The purge leaves the
  // stream's last sequence, and so the fence, as it was; a purge that fails
  // only leaves the old records in place (a later reset takes them too).
  void purgeBefore(uint64_t resetSeq) {
    jsOptions o = options();
    o.Stream.Purge.Sequence = resetSeq;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (natsStatus s = js_PurgeStream(js_, stream_.c_str(), &o, &code); s != NATS_OK) {
      logf("[BRIDGE] The records of {} before its reset were not purged from {}: {}", sessionID_,
           stream_, natsStatusText(s));
    }
  }

  // Takes one record in, in the order they were written.
  void apply(natsMsg* m, uint64_t streamSeq) {
    const std::string kind = header(m, kKind);
    if (kind == "reset") {
      index_.clear();
      saved_ = {};
      highest_ = 0;
    } else if (kind == "msg") {
      const auto seq = number(header(m, kSeqNum));
      if (!seq) return;
      highest_ = std::max(highest_, *seq);
      if (natsMsg_GetDataLength(m) > 0) {
        index_[*seq] = streamSeq;
      } else {
        index_.erase(*seq);
      }
    } else if (kind == "numbers") {
      const std::string_view text = body(m);
      const size_t colon = text.find(':');
      const auto out = number(text.substr(0, colon));
      const auto in =
          colon == std::string_view::npos ? std::nullopt : number(text.substr(colon + 1));
      if (out && in) saved_ = {.out = *out, .in = *in};
    }
  }

  std::optional<uint64_t> leaseRevision() const {
    std::lock_guard lock(link_->holdMu);
    const auto it = link_->leaseRevision.find(sessionID_);
    if (it == link_->leaseRevision.end()) return std::nullopt;
    return it->second;
  }

  // The stream sequence of the subject's last record when its Nats-Msg-Id
  // is `msgID`.
  std::optional<uint64_t> lastRecordIf(const std::string& msgID) {
    jsOptions o = options();
    natsMsg* raw = nullptr;
    if (js_GetLastMsg(&raw, js_, stream_.c_str(), subject_.c_str(), &o, nullptr) != NATS_OK) {
      return std::nullopt;
    }
    OwnedMsg last(raw);
    if (header(last.get(), "Nats-Msg-Id") != msgID) return std::nullopt;
    return natsMsg_GetSequence(last.get());
  }

  // Reads the subject's records from the start through `lastSeq`, with an
  // ordered consumer of its own.
  Result<void> readAll(uint64_t lastSeq) {
    jsOptions o = options();
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream_.c_str();
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverAll;
    natsSubscription* sub = nullptr;
    natsStatus s = js_SubscribeSync(&sub, js_, subject_.c_str(), &o, &so, nullptr);
    if (s != NATS_OK) return fail("reading {}: {}", subject_, natsStatusText(s));
    Result<void> result;
    for (;;) {
      natsMsg* raw = nullptr;
      s = natsSubscription_NextMsg(&raw, sub, wait_.count());
      if (s != NATS_OK) {
        result = fail("reading {}: {}", subject_, natsStatusText(s));
        break;
      }
      OwnedMsg m(raw);
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, m.get()) != NATS_OK) continue;
      const uint64_t seq = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
      apply(m.get(), seq);
      if (seq >= lastSeq) break;
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return result;
  }

  // One record, conditioned on the subject's last sequence as this store
  // saw it; its stream sequence. The session's stream holds its subject
  // alone, so the stream's last sequence is the same number: it is expected
  // too, since a clustered stream of nats-server 2.9 checks that one against
  // the writes in flight and the subject's only against those stored (two
  // writers racing with the same view could both be taken).
  Result<uint64_t> write(const char* kind, const char* seqNum, std::string_view data,
                         bool conditioned = true) {
    if (js_ == nullptr) return fail("the NATS connection is closed");
    if (holding_ && !holding_->live()) return fail("{}", kNotHeld);
    if (conditioned && !loaded_) return fail("the store of {}{}", sessionID_, kNotRead);
    natsMsg* raw = nullptr;
    if (natsMsg_Create(&raw, subject_.c_str(), nullptr, data.data(),
                       static_cast<int>(data.size())) != NATS_OK) {
      return fail("out of memory");
    }
    OwnedMsg m(raw);
    natsMsgHeader_Set(m.get(), kKind, kind);
    natsMsgHeader_Set(m.get(), kInstance, instance_.c_str());
    if (seqNum != nullptr) natsMsgHeader_Set(m.get(), kSeqNum, seqNum);
    if (const auto revision = leaseRevision()) {
      natsMsgHeader_Set(m.get(), kLeaseRevision, std::to_string(*revision).c_str());
    }
    // An unanswered publish may still have been stored (a leader lost
    // after it took the write, or an election under way): it is asked
    // again under the same Nats-Msg-Id, which the stream answers as a
    // duplicate, with the first one's sequence, when the first got in.
    // Named by the writer and the view it was written on, so that no
    // other record shares the name.
    const std::string msgID =
        conditioned ? recordMsgID(instance_, last_, kind, seqNum ? seqNum : "")
                    : fmt::format("{}:{}:{}", instance_, kind,
                                  std::chrono::system_clock::now().time_since_epoch().count());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = wait_.count();
    po.ExpectStream = stream_.c_str();
    po.MsgId = msgID.c_str();
    if (conditioned) {
      po.ExpectLastSubjectSeq = last_;
      po.ExpectLastSeq = last_;
    }
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = NATS_OK;
    const auto deadline = std::chrono::steady_clock::now() + kUnansweredFor;
    for (;;) {
      code = static_cast<jsErrCode>(0);
      s = js_PublishMsg(&ack, js_, m.get(), &po, &code);
      if (s == NATS_OK || code != 0) break;  // answered, either way
      if (std::chrono::steady_clock::now() + kAskAgainAfter >= deadline) break;
      if (holding_ && !holding_->live()) break;
      // No responders comes back at once while a stream has no leader.
      std::this_thread::sleep_for(kAskAgainAfter);
    }
    // A clustered stream of nats-server 2.9 checks the expected sequence
    // before the duplicate: asked again, a write whose first copy got in is
    // refused as stale. The last record says whether it is that copy (its
    // name is this writer's on this view: no other writer's can be).
    if (s != NATS_OK && code == JSStreamWrongLastSequenceErr) {
      if (const auto seq = lastRecordIf(msgID)) {
        last_ = *seq;
        return last_;
      }
    }
    if (s != NATS_OK) {
      // Whatever became of it, this view is no longer to be trusted: the
      // store refuses until it is read again, and the lease's holder is
      // told (it gives the session up).
      loaded_ = false;
      if (holding_) holding_->refusals.fetch_add(1);
      if (code == JSStreamWrongLastSequenceErr) {
        return fail("another instance wrote {}{} (last sequence {} expected)", subject_,
                    kWrittenSince, last_);
      }
      return fail("{}{}{}", subject_, kNotAcknowledged, natsStatusText(s));
    }
    last_ = ack->Sequence;
    jsPubAck_Destroy(ack);
    return last_;
  }

  const std::shared_ptr<StoreLink> link_;
  const std::shared_ptr<LeaseHolding> holding_;
  jsCtx* js_ = nullptr;  // link_->js, read under its lock for the call
  const std::string sessionID_;
  const std::string stream_;
  const std::string subject_;
  const std::string instance_;
  const std::chrono::milliseconds wait_;
  bool loaded_ = false;
  uint64_t last_ = 0;                  // the subject's last sequence, as last seen
  std::map<int64_t, uint64_t> index_;  // MsgSeqNum -> stream sequence of a whole copy
  Numbers saved_;
  int64_t highest_ = 0;
};

}  // namespace

// The thread's last error may be older than this status: only its own.
std::string natsStatusText(natsStatus s) {
  natsStatus lastStatus = NATS_OK;
  const char* last = nats_GetLastError(&lastStatus);
  return last != nullptr && *last != '\0' && lastStatus == s ? last : natsStatus_GetText(s);
}

bool refusedByStore(std::string_view error) {
  // The session's own word once it stopped, or the refusal that stopped
  // it. Not a write left unanswered: that one may have been stored, and a
  // successor resends what the stream holds.
  if (error.find("the session's store refused a write") != std::string_view::npos) return true;
  for (std::string_view why : {kNotHeld, kNotRead, kWrittenSince}) {
    if (error.find(why) != std::string_view::npos) return true;
  }
  return false;
}

std::string recordMsgID(const std::string& instance, uint64_t lastSeq, std::string_view kind,
                        std::string_view msgSeqNum) {
  return fmt::format("{}:{}:{}:{}", instance, lastSeq, kind, msgSeqNum);
}

bool storeOutcomeUnknown(std::string_view error) {
  return error.find(kNotAcknowledged) != std::string_view::npos;
}

std::string sessionStateSubject(const std::string& sessionID) {
  return "fix.ha." + escapeToken(sessionID);
}

std::string sessionStreamName(const std::string& sessionID) {
  // A stream name holds no '.': each one becomes "_d", and '_' "__", so two
  // IDs never share a name.
  std::string name = kSessionStreamPrefix;
  for (char c : sessionID) {
    if (c == '.') {
      name += "_d";
    } else if (c == '_') {
      name += "__";
    } else {
      name += c;
    }
  }
  return name;
}

Result<void> ensureSessionStream(jsCtx* js, const std::string& sessionID, int replicas) {
  const std::string name = sessionStreamName(sessionID);
  const std::string subject = sessionStateSubject(sessionID);
  jsStreamConfig c;
  jsStreamConfig_Init(&c);
  c.Name = name.c_str();
  const char* subjects[] = {subject.c_str()};
  c.Subjects = subjects;
  c.SubjectsLen = 1;
  c.Storage = js_FileStorage;
  c.Replicas = replicas;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&info, js, &c, nullptr, &code);
  if (s != NATS_OK && code == JSStreamNameExistErr)
    s = js_UpdateStream(&info, js, &c, nullptr, &code);
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (s != NATS_OK) return fail("stream {}: {}", name, natsStatusText(s));
  return {};
}

std::unique_ptr<SessionStore> newJetStreamStore(jsCtx* js, const std::string& sessionID,
                                                const std::string& instance,
                                                std::chrono::milliseconds wait) {
  auto link = std::make_shared<StoreLink>();
  link->js = js;
  return std::make_unique<JetStreamStore>(std::move(link), sessionID, instance, wait);
}

Result<std::shared_ptr<SessionStores>> SessionStores::open(const Settings& settings) {
  std::shared_ptr<SessionStores> st(new SessionStores());
  st->self_ = st;
  st->instance_ = settings.instance;
  std::vector<const char*> urls;
  for (const std::string& u : settings.natsURLs) urls.push_back(u.c_str());
  natsStatus s = natsOptions_Create(&st->opts_);
  if (s == NATS_OK)
    s = natsOptions_SetServers(st->opts_, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(st->opts_, -1);
  if (s == NATS_OK)
    s = natsOptions_SetName(st->opts_, ("fix_bridge store " + st->instance_).c_str());
  if (s == NATS_OK && !settings.user.empty()) {
    s = natsOptions_SetUserInfo(st->opts_, settings.user.c_str(), settings.password.c_str());
  }
  if (s == NATS_OK && !settings.credsFile.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(st->opts_, settings.credsFile.c_str(), nullptr);
  }
  if (s == NATS_OK && !settings.caFile.empty()) {
    s = natsOptions_SetSecure(st->opts_, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(st->opts_, settings.caFile.c_str());
  }
  if (s != NATS_OK) return fail("NATS options: {}", natsStatusText(s));
  s = natsConnection_Connect(&st->nc_, st->opts_);
  if (s != NATS_OK) return fail("cannot connect to NATS: {}", natsStatusText(s));
  s = natsConnection_JetStream(&st->js_, st->nc_, nullptr);
  if (s != NATS_OK) return fail("JetStream: {}", natsStatusText(s));
  st->link_ = std::make_shared<StoreLink>();
  st->link_->js = st->js_;
  st->replicas_ = settings.replicas;
  logf(
      "[BRIDGE] High availability on: instance {}, each session kept in a stream {}<ID> ({} "
      "replica{})",
      st->instance_, kSessionStreamPrefix, settings.replicas, settings.replicas == 1 ? "" : "s");
  return st;
}

void SessionStores::close() {
  if (link_) {
    std::unique_lock lock(link_->mu);
    link_->js = nullptr;
  }
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
  if (opts_ != nullptr) natsOptions_Destroy(opts_);
  js_ = nullptr;
  nc_ = nullptr;
  opts_ = nullptr;
}

SessionStores::~SessionStores() { close(); }

std::shared_ptr<LeaseHolding> SessionStores::holding(const std::string& sessionID) {
  auto& h = link_->holding[sessionID];
  if (!h) h = std::make_shared<LeaseHolding>();
  return h;
}

void SessionStores::setHeld(const std::string& sessionID, bool held, uint64_t leaseRevision,
                            std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(link_->holdMu);
  if (held) link_->leaseRevision[sessionID] = leaseRevision;
  holding(sessionID)->until.store(held ? until.time_since_epoch().count() : 0);
}

void SessionStores::heldUntil(const std::string& sessionID,
                              std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(link_->holdMu);
  holding(sessionID)->until.store(until.time_since_epoch().count());
}

uint64_t SessionStores::refusals(const std::string& sessionID) {
  std::lock_guard lock(link_->holdMu);
  return holding(sessionID)->refusals.load();
}

SessionStoreFactory SessionStores::factory() {
  return [self = self_.lock()](const SessionSettings& s) -> Result<std::unique_ptr<SessionStore>> {
    if (auto ok = ensureSessionStream(self->js_, s.ID, self->replicas_); !ok) {
      return fail(ok.error());
    }
    std::lock_guard lock(self->link_->holdMu);
    return std::unique_ptr<SessionStore>(std::make_unique<JetStreamStore>(
        self->link_, s.ID, self->instance_, std::chrono::milliseconds(5000), self->holding(s.ID)));
  };
}

}  // namespace fix::bridge
