// What keeping one outbound message costs a session, before its bytes may
// reach the socket: on file (the sequence file's save and the line appended
// to the .msgs history, as a session does for every numbered message) and
// in fix_bridge's JetStream store (one append, conditioned on the subject's
// last sequence, waited for until the stream's leader acknowledges it), on
// the nats-server(s) that scripts/bench starts: one node, and a three-node
// cluster with three replicas when given.
//
//   store_bench --nats URL [--cluster URLS] [--messages N] [--json PATH]
//
// Each side appends the same N NewOrderSingles (159 to 165 bytes) in a row,
// each timed alone: the mean, p50 and p99 per append, in µs. The JetStream
// side also times the read back of the N records at a session's start.
#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/blaster.h"
#include "cmd/fix_bridge/jetstream_store.h"
#include "fix/codec/message.h"
#include "fix/session/message_store.h"
#include "fix/session/sequence_file.h"

namespace fix {
namespace {

using Clock = std::chrono::steady_clock;
// A cluster that has just started elects its metadata leader first.
constexpr auto kClusterReady = std::chrono::seconds(30);

struct Side {
  std::string name;
  std::string error;
  std::vector<double> us;  // per append
  double loadMs = -1;      // the read back, where there is one
};

// The order a session would append under `seqNum`.
std::string order(int64_t seqNum) {
  std::string body = fmt::format(
      "35=D\x01"
      "49=RUZU1\x01"
      "56=RUZU\x01"
      "34={}\x01"
      "52=20270104-10:00:00.000\x01"
      "1=ACC-1\x01"
      "11=ORD-{}\x01"
      "55=EURUSD\x01"
      "54=1\x01"
      "60=20270104-10:00:00.000\x01"
      "38=1000000\x01"
      "40=2\x01"
      "44=1.08125\x01",
      seqNum, seqNum);
  return buildMessage("FIX.4.4", body);
}

template <typename Append>
void timeAppends(Side& side, long messages, Append&& append) {
  side.us.reserve(static_cast<size_t>(messages));
  for (long i = 1; i <= messages && side.error.empty(); ++i) {
    const std::string msg = order(i);
    const auto t0 = Clock::now();
    if (auto ok = append(i, msg); !ok) {
      side.error = fmt::format("append {}: {}", i, ok.error().message());
      break;
    }
    side.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

Side fileSide(long messages) {
  Side side{.name = "file"};
  std::string tmpl = "store-bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Side{.name = "file", .error = "mkdtemp failed"};
  const std::string dir = std::filesystem::absolute(tmpl);
  {
    SequenceFile seq(dir, "RUZU1");
    OutboundStore store(dir, "RUZU1");
    store.load();
    timeAppends(side, messages, [&](int64_t n, const std::string& msg) -> Result<void> {
      if (auto saved = seq.save(n, 1); !saved) return saved;
      return store.add(n, msg);
    });
  }
  std::filesystem::remove_all(dir);
  return side;
}

Side jetStreamSide(const std::string& name, const std::string& urls, int replicas, long messages) {
  Side side{.name = name};
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::vector<std::string> list;
  for (size_t at = 0; at <= urls.size();) {
    const size_t comma = std::min(urls.find(',', at), urls.size());
    list.push_back(urls.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<const char*> servers;
  for (const auto& u : list) servers.push_back(u.c_str());
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) {
    side.error = fmt::format("connect to {}: {}", urls, natsStatus_GetText(s));
  } else {
    // A session of its own per run, so that earlier runs' records weigh nothing.
    const std::string session = fmt::format("BENCH{}R{}", ::getpid(), replicas);
    auto made = bridge::ensureSessionStream(js, session, replicas);
    for (const auto until = Clock::now() + kClusterReady; !made && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      made = bridge::ensureSessionStream(js, session, replicas);
    }
    if (!made) {
      side.error = fmt::format("stream: {}", made.error().message());
    } else {
      auto store = bridge::newJetStreamStore(js, session, "bench", std::chrono::seconds(5));
      if (auto loaded = store->load(); !loaded) {
        side.error = fmt::format("load: {}", loaded.error().message());
      } else {
        timeAppends(side, messages,
                    [&](int64_t n, const std::string& msg) { return store->append(n, msg); });
      }
      if (side.error.empty()) {
        // What the next instance reads at its start.
        auto next = bridge::newJetStreamStore(js, session, "bench-next", std::chrono::seconds(5));
        const auto t0 = Clock::now();
        auto loaded = next->load();
        side.loadMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!loaded || loaded->out != messages) {
          side.error = loaded ? fmt::format("read back {} of {}", loaded->out, messages)
                              : fmt::format("read back: {}", loaded.error().message());
        }
      }
      jsErrCode code{};
      js_DeleteStream(js, bridge::sessionStreamName(session).c_str(), nullptr, &code);
    }
  }
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) natsConnection_Destroy(nc);
  if (opts != nullptr) natsOptions_Destroy(opts);
  return side;
}

nlohmann::json sideJSON(Side& s) {
  if (!s.error.empty() || s.us.empty()) {
    return {{"error", s.error.empty() ? "nothing appended" : s.error}};
  }
  const double mean =
      std::accumulate(s.us.begin(), s.us.end(), 0.0) / static_cast<double>(s.us.size());
  nlohmann::json j{{"appends", s.us.size()},
                   {"mean_us", mean},
                   {"p50_us", benchcorpus::percentile(s.us, 50)},
                   {"p99_us", benchcorpus::percentile(s.us, 99)}};
  if (s.loadMs >= 0) j["load_ms"] = s.loadMs;
  return j;
}

int run(int argc, char** argv) {
  std::string url, cluster, jsonPath;
  long messages = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--nats") url = argv[i + 1];
    if (a == "--cluster") cluster = argv[i + 1];
    if (a == "--messages") messages = std::atol(argv[i + 1]);
    if (a == "--json") jsonPath = argv[i + 1];
  }
  if (url.empty() || messages <= 0) {
    std::fprintf(stderr, "usage: %s --nats URL [--cluster URLS] [--messages N] [--json PATH]\n",
                 argv[0]);
    return 2;
  }
  std::vector<Side> sides;
  sides.push_back(fileSide(messages));
  sides.push_back(jetStreamSide("jetstream", url, 1, messages));
  if (!cluster.empty()) sides.push_back(jetStreamSide("jetstream_cluster", cluster, 3, messages));
  nlohmann::json out{{"messages", messages}};
  for (Side& s : sides) {
    out[s.name] = sideJSON(s);
    if (!s.error.empty()) std::fprintf(stderr, "%s: %s\n", s.name.c_str(), s.error.c_str());
  }
  const std::string json = out.dump(1) + "\n";
  std::fputs(json.c_str(), stdout);
  if (!jsonPath.empty()) std::ofstream(jsonPath) << json;
  for (const Side& s : sides) {
    if (!s.error.empty()) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace fix

int main(int argc, char** argv) { return fix::run(argc, argv); }
