// fix_bridge on loopback: the blaster's stream into a gateway whose
// hand-over hook is the bridge's, publishing to a real nats-server
// (scripts/bench starts one), beside the same stream taken off the
// library's own queues in the same run. Both run as in production: full
// logging (stderr goes to a file), a real store directory, file-backed
// streams.
//
//   bridge_bench --nats URL [--events N] [--quotes M] [--rate R] [--json PATH]
//
// Business events: N execution reports sent flat out, per second from the
// first byte to the last one taken off GetExecReports() (queue), or to the
// last one acknowledged by JetStream into FIX_EVENTS (bridge: the hook has
// returned true for its read). Quotes: M market data messages at R per
// second, each from its write to its last record taken off GetMarketData()
// (queue), or to its quote received by a NATS subscriber of fix.md.>
// (bridge: one quote per symbol and message).
#include <fmt/format.h>
#include <nats/nats.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/blaster.h"
#include "bench/scratch_dir.h"
#include "cmd/fix_bridge/bridge.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

using benchcorpus::SteadyTime;
using Clock = std::chrono::steady_clock;

// A run ends when nothing has come for this long.
constexpr auto kQuiet = std::chrono::seconds(10);

struct Run {
  std::string error;
  SteadyTime first, last;
  std::vector<SteadyTime> sent, got;  // quotes: per message
};

// What the bridge's hook has handed over, and when the last of it was.
class CountingHook : public HandOverHook {
 public:
  CountingHook(std::shared_ptr<HandOverHook> inner, long expected)
      : inner_(std::move(inner)), expected_(expected) {}
  bool handOver(HandOver& records) override {
    const long n = static_cast<long>(records.records().size());
    if (!inner_->handOver(records)) return false;
    std::lock_guard lock(mu_);
    done_ += n;
    last_ = Clock::now();
    cv_.notify_all();
    return true;
  }
  // When the last expected record was acknowledged; none after a quiet spell.
  std::optional<SteadyTime> wait() {
    std::unique_lock lock(mu_);
    for (long seen = -1; done_ < expected_ && done_ != seen;) {
      seen = done_;
      cv_.wait_for(lock, kQuiet, [&] { return done_ != seen; });
    }
    return done_ >= expected_ ? std::optional(last_) : std::nullopt;
  }

 private:
  const std::shared_ptr<HandOverHook> inner_;
  const long expected_;
  std::mutex mu_;
  std::condition_variable cv_;
  long done_ = 0;
  SteadyTime last_;
};

// A NATS subscriber of fix.md.>: when the quote of each message came, by its
// msgSeqNum (message i is number i + 2). The bridge publishes one quote per
// symbol and message, and each message of the stream quotes one symbol.
class QuoteSubscriber {
 public:
  QuoteSubscriber(const std::string& url, long messages)
      : got_(static_cast<size_t>(messages)), expected_(messages) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK ||
        natsConnection_Subscribe(&sub_, nc_, "fix.md.>", onMsg, this) != NATS_OK ||
        natsSubscription_SetPendingLimits(sub_, -1, -1) != NATS_OK ||
        natsConnection_Flush(nc_) != NATS_OK) {
      error_ = "NATS subscriber: " + std::string(nats_GetLastError(nullptr));
    }
  }
  ~QuoteSubscriber() {
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  const std::string& error() const { return error_; }
  // Waits for every quote, or a quiet spell; the arrivals per message.
  std::vector<SteadyTime> wait() {
    std::unique_lock lock(mu_);
    for (long seen = -1; count_ < expected_ && count_ != seen;) {
      seen = count_;
      cv_.wait_for(lock, kQuiet, [&] { return count_ != seen; });
    }
    if (count_ < expected_) error_ = fmt::format("{} of {} quotes came", count_, expected_);
    natsSubscription_Unsubscribe(sub_);
    return got_;
  }

 private:
  static void onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<QuoteSubscriber*>(closure);
    const auto now = Clock::now();
    const std::string_view body(natsMsg_GetData(msg),
                                static_cast<size_t>(natsMsg_GetDataLength(msg)));
    const size_t at = body.find("\"msgSeqNum\":");
    const long seq = at == std::string_view::npos ? 0 : std::atol(body.data() + at + 12);
    natsMsg_Destroy(msg);
    std::lock_guard lock(self->mu_);
    if (seq >= 2 && static_cast<size_t>(seq - 2) < self->got_.size()) {
      self->got_[static_cast<size_t>(seq - 2)] = now;
    }
    ++self->count_;
    self->cv_.notify_all();
  }

  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SteadyTime> got_;
  long count_ = 0;
  const long expected_;
};

// A gateway with one session, RUZU2, on the blaster's port.
Result<std::shared_ptr<GatewayImpl>> makeGateway(const std::string& storeDir, int port) {
  GatewayConfig config{.StoreDir = storeDir,
                       .Sessions = {SessionSettings{.ID = "RUZU2",
                                                    .Name = "RUZU Market Data Feed",
                                                    .Host = "127.0.0.1",
                                                    .Port = port,
                                                    .SenderCompID = "RUZU2",
                                                    .TargetCompID = "RUZU",
                                                    .Username = "RUZU2"}}};
  return newGatewayImpl(config, Timings::production());
}

// Execution reports into the gateway; taken off its queue (url empty) or
// handed to the bridge.
Run runEvents(const std::string& storeDir, long n, const std::string& url) {
  Run r;
  benchcorpus::Blaster blaster;
  auto made = makeGateway(storeDir, blaster.port());
  if (!made) return Run{.error = made.error().message()};
  std::shared_ptr<GatewayImpl> gw = *made;
  std::unique_ptr<bridge::Bridge> bridge;
  std::shared_ptr<CountingHook> hook;
  if (!url.empty()) {
    auto b = bridge::startBridge(bridge::Settings{.natsURLs = {url}, .sessions = {"RUZU2"}}, gw);
    if (!b) return Run{.error = b.error().message()};
    bridge = std::move(*b);
    hook = std::make_shared<CountingHook>(bridge->hook(), n);
    if (auto ok = gw->SetHandOverHook(hook); !ok) return Run{.error = ok.error().message()};
  }
  blaster.start(n, 0, benchcorpus::Stream::kExecReports);
  if (auto c = gw->Connect("RUZU2"); !c) return Run{.error = c.error().message()};
  if (hook) {
    if (auto last = hook->wait())
      r.last = *last;
    else
      r.error = "bridge: not every event was acknowledged";
  } else {
    for (long taken = 0; taken < n; ++taken) {
      if (!gw->GetExecReports().takeUntil(Clock::now() + kQuiet)) {
        r.error = "queue: execution reports missing";
        break;
      }
    }
    r.last = Clock::now();
  }
  if (std::string e = blaster.join(); !e.empty()) r.error = e;
  r.first = blaster.firstByte();
  if (bridge) bridge->stop();  // closes the gateway too
  (void)gw->Disconnect("RUZU2");
  gw->waitForTasks(std::chrono::seconds(5));
  blaster.close();
  return r;
}

// Market data at `rate` into the gateway; taken off its queue (url empty)
// or received from NATS.
Run runQuotes(const std::string& storeDir, long n, double rate, const std::string& url) {
  Run r;
  benchcorpus::Blaster blaster;
  std::vector<long> recordEnd;
  const long expected = benchcorpus::streamRecords(n, &recordEnd);
  auto made = makeGateway(storeDir, blaster.port());
  if (!made) return Run{.error = made.error().message()};
  std::shared_ptr<GatewayImpl> gw = *made;
  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<QuoteSubscriber> subscriber;
  if (!url.empty()) {
    auto b = bridge::startBridge(bridge::Settings{.natsURLs = {url}, .sessions = {"RUZU2"}}, gw);
    if (!b) return Run{.error = b.error().message()};
    bridge = std::move(*b);
    if (auto ok = gw->SetHandOverHook(bridge->hook()); !ok) {
      return Run{.error = ok.error().message()};
    }
    subscriber = std::make_unique<QuoteSubscriber>(url, n);
    if (!subscriber->error().empty()) return Run{.error = subscriber->error()};
  }
  blaster.start(n, rate);
  if (auto c = gw->Connect("RUZU2"); !c) return Run{.error = c.error().message()};
  if (subscriber) {
    r.got = subscriber->wait();
    r.error = subscriber->error();
  } else {
    r.got.assign(static_cast<size_t>(n), SteadyTime());
    size_t k = 0;
    for (long taken = 0; taken < expected;) {
      if (!gw->GetMarketData().takeUntil(Clock::now() + kQuiet)) {
        r.error = "queue: quotes missing";
        break;
      }
      const auto now = Clock::now();
      ++taken;
      while (k < recordEnd.size() && recordEnd[k] <= taken) r.got[k++] = now;
    }
  }
  if (std::string e = blaster.join(); !e.empty()) r.error = e;
  r.sent = blaster.sendTimes();
  if (bridge) bridge->stop();
  (void)gw->Disconnect("RUZU2");
  gw->waitForTasks(std::chrono::seconds(5));
  blaster.close();
  return r;
}

struct Latency {
  double p50 = 0, p99 = 0;  // microseconds
};

Latency latencyOf(const Run& r) {
  std::vector<double> us;
  for (size_t i = 0; i < r.sent.size() && i < r.got.size(); ++i) {
    if (r.sent[i] == SteadyTime() || r.got[i] == SteadyTime()) continue;
    us.push_back(std::chrono::duration<double, std::micro>(r.got[i] - r.sent[i]).count());
  }
  return {benchcorpus::percentile(us, 50), benchcorpus::percentile(us, 99)};
}

double perSecond(const Run& r, long n) {
  const double s = std::chrono::duration<double>(r.last - r.first).count();
  return r.error.empty() && s > 0 ? n / s : 0;
}

int run(int argc, char** argv) {
  long events = 20000, quoteMessages = 10000;
  double rate = 5000;
  std::string url, jsonPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--nats") url = argv[i + 1];
    if (a == "--events") events = std::atol(argv[i + 1]);
    if (a == "--quotes") quoteMessages = std::atol(argv[i + 1]);
    if (a == "--rate") rate = std::atof(argv[i + 1]);
    if (a == "--json") jsonPath = argv[i + 1];
  }
  if (url.empty()) {
    std::fprintf(stderr,
                 "usage: %s --nats URL [--events N] [--quotes M] [--rate R] [--json PATH]\n",
                 argv[0]);
    return 2;
  }
  const auto scratch = benchcorpus::scratchDirWithLog("bridge_bench");
  if (!scratch) return 1;
  const std::filesystem::path& dir = *scratch;
  std::printf("bridge: %ld execution reports flat out, then %ld quote messages at %.0f msg/s\n",
              events, quoteMessages, rate);
  std::fflush(stdout);

  const Run eq = runEvents((dir / "events-queue").string(), events, "");
  const Run eb = runEvents((dir / "events-bridge").string(), events, url);
  const Run ql = runQuotes((dir / "quotes-queue").string(), quoteMessages, rate, "");
  const Run qb = runQuotes((dir / "quotes-bridge").string(), quoteMessages, rate, url);
  const double queueRate = perSecond(eq, events), bridgeRate = perSecond(eb, events);
  const Latency queueLat = latencyOf(ql), bridgeLat = latencyOf(qb);

  std::string errors;
  for (const Run* r : {&eq, &eb, &ql, &qb}) {
    if (r->error.empty()) continue;
    std::printf("error: %s\n", r->error.c_str());
    errors += (errors.empty() ? "\"" : ", \"") + r->error + "\"";
  }
  std::printf("events/s         queue %10.0f   bridge (acknowledged) %10.0f\n", queueRate,
              bridgeRate);
  std::printf("quote p50 (us)   queue %10.1f   bridge (NATS subscriber) %7.1f\n", queueLat.p50,
              bridgeLat.p50);
  std::printf("quote p99 (us)   queue %10.1f   bridge (NATS subscriber) %7.1f\n", queueLat.p99,
              bridgeLat.p99);
  if (!jsonPath.empty()) {
    if (FILE* f = std::fopen(jsonPath.c_str(), "w")) {
      std::fputs(fmt::format("{{\"events\": {}, \"quote_messages\": {}, \"rate\": {},\n"
                             " \"queue_events_per_s\": {:.0f}, \"bridge_events_per_s\": {:.0f},\n"
                             " \"queue_quote_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}}},\n"
                             " \"bridge_quote_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}}},\n"
                             " \"errors\": [{}]}}\n",
                             events, quoteMessages, rate, queueRate, bridgeRate, queueLat.p50,
                             queueLat.p99, bridgeLat.p50, bridgeLat.p99, errors)
                     .c_str(),
                 f);
      std::fclose(f);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  nats_Close();
  return errors.empty() ? 0 : 1;
}

}  // namespace
}  // namespace fix

int main(int argc, char** argv) { return fix::run(argc, argv); }
