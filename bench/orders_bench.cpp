// The order path on loopback: SendOrder against QuickFIX's
// Session::sendToTarget (FileStore and FileLog), each to the same kind of
// peer (bench/blaster.h) that answers the Logon and reads everything, with
// the same orders. Both sides run as in production: the gateway with its
// full logging (stderr goes to a file) and a real store directory.
//
//   orders_bench [--orders N] [--rate-orders M] [--rate R] [--cancels C]
//                [--only gateway|quickfix] [--peer spin|sleep] [--json PATH]
//                [--samples PREFIX] [--seq-files write|mapped]
//
// The peer reads by spinning by default (see Blaster::startReading): it
// stamps each order when its bytes arrive, and its own wake-ups stay out
// of the sender's figures. --peer sleep makes it wait in poll() instead.
// Throughput: N orders sent as fast as one caller can, from the first call
// to the last order's arrival at the peer. Latency: M orders at R per
// second, each from the call to its arrival at the peer (--samples writes
// them in microseconds, sorted, to PREFIX-orders-<side>.txt). Memory: the
// resident bytes the throughput run kept per order (the order's state
// included), and per message for C order cancel requests sent afterwards
// (which add no order state: what the outbound store keeps per message).
// --seq-files mapped builds the gateway with MapSeqFilesWithSIGBUSHandler
// (its side is then named gateway-mapped); the default writes them.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/blaster.h"
#include "bench/orders_quickfix.h"
#include "bench/scratch_dir.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

using benchcorpus::SteadyTime;
using Clock = std::chrono::steady_clock;

constexpr int kArrivalTimeoutSec = 60;

using Run = benchcorpus::OrderRun;

struct Figures {
  double perS = 0, p50 = 0, p99 = 0, p999 = 0;
  double bytesPerOrder = 0, bytesPerMessage = 0;
  double heapPerOrder = 0, heapPerMessage = 0;
  std::vector<double> us;  // latency samples, sorted
};

// A gateway logged on to the peer sends n orders (at `rate`, 0: flat out),
// then `cancels` cancel requests of the first order.
Run runGateway(const std::string& storeDir, long n, double rate, long cancels, bool spin,
               bool mapSeqFiles) {
  Run r;
  benchcorpus::Blaster peer;
  peer.startReading(n, spin);
  GatewayConfig config{.StoreDir = storeDir,
                       .Sessions = {SessionSettings{.ID = "RUZU2",
                                                    .Name = "RUZU Trading",
                                                    .Host = "127.0.0.1",
                                                    .Port = peer.port(),
                                                    .SenderCompID = "RUZU2",
                                                    .TargetCompID = "RUZU",
                                                    .Username = "RUZU2",
                                                    .TradingAccount = "00000"}},
                       .MapSeqFilesWithSIGBUSHandler = mapSeqFiles};
  auto made = newGatewayImpl(config, Timings::production());
  if (!made) {
    r.error = made.error().message();
    return r;
  }
  std::shared_ptr<GatewayImpl> gw = *made;
  if (auto c = gw->Connect("RUZU2"); !c) {
    r.error = c.error().message();
    return r;
  }
  const auto logonDeadline = Clock::now() + std::chrono::seconds(10);
  for (std::string status = gw->GetDetailedStatus()["RUZU2"].Status; status != kLoggedIn;) {
    auto next = gw->WaitForStatusChange("RUZU2", status, logonDeadline);
    if (!next) {
      r.error = "no logon: " + next.error().message();
      return r;
    }
    status = *next;
  }
  r.rssBefore = benchcorpus::rssKiB();
  r.heapBefore = benchcorpus::heapBytes();
  r.called.assign(static_cast<size_t>(n), SteadyTime());
  const auto start = Clock::now();
  for (long k = 0; k < n && r.error.empty(); ++k) {
    if (rate > 0) {
      std::this_thread::sleep_until(start +
                                    std::chrono::nanoseconds(static_cast<int64_t>(k * 1e9 / rate)));
    }
    const benchcorpus::BenchOrder o = benchcorpus::benchOrder(k);
    const NewOrder order{.side = Side::kBuy,
                         .Quantity = o.quantity,
                         .Symbol = "EURUSD",
                         .Price = o.price,
                         .TIF = TimeInForce::kDay,
                         .ClOrdID = o.clOrdID};
    r.called[static_cast<size_t>(k)] = Clock::now();
    if (auto sent = gw->SendOrder("RUZU2", order); !sent) r.error = sent.error().message();
  }
  if (r.error.empty() && !peer.waitRead(0, kArrivalTimeoutSec)) r.error = "orders missing";
  r.rssAfterOrders = benchcorpus::rssKiB();
  r.heapAfterOrders = benchcorpus::heapBytes();
  for (long i = 0; i < cancels && r.error.empty(); ++i) {
    if (auto sent = gw->CancelOrder("RUZU2", "O0", fmt::format("C{}", i)); !sent) {
      r.error = sent.error().message();
    }
  }
  if (r.error.empty() && !peer.waitRead(cancels, kArrivalTimeoutSec)) r.error = "cancels missing";
  r.rssAfterOthers = benchcorpus::rssKiB();
  r.heapAfterOthers = benchcorpus::heapBytes();
  r.arrived = peer.arrivals();
  (void)gw->Disconnect("RUZU2");
  gw->waitForTasks(std::chrono::seconds(5));
  peer.close();
  return r;
}

Run runQuickFIX(const std::string& dir, long n, double rate, long cancels, bool spin) {
  benchcorpus::Blaster peer;
  peer.startReading(n, spin);
  Run r = benchcorpus::runQuickFIXOrders(
      peer.port(), dir, n, rate, cancels, [&] { return peer.waitRead(0, kArrivalTimeoutSec); },
      [&] { return peer.waitRead(cancels, kArrivalTimeoutSec); });
  r.arrived = peer.arrivals();
  peer.close();
  return r;
}

Figures figuresOf(const Run& t, const Run& l, long n, long cancels) {
  Figures f;
  if (t.error.empty() && !t.called.empty() && !t.arrived.empty()) {
    SteadyTime last = t.arrived.front();
    for (SteadyTime a : t.arrived) last = std::max(last, a);
    f.perS = n / std::chrono::duration<double>(last - t.called.front()).count();
    f.bytesPerOrder = 1024.0 * static_cast<double>(t.rssAfterOrders - t.rssBefore) / n;
    if (t.heapBefore > 0)
      f.heapPerOrder = static_cast<double>(t.heapAfterOrders - t.heapBefore) / n;
    if (cancels > 0) {
      f.bytesPerMessage =
          1024.0 * static_cast<double>(t.rssAfterOthers - t.rssAfterOrders) / cancels;
      if (t.heapBefore > 0) {
        f.heapPerMessage = static_cast<double>(t.heapAfterOthers - t.heapAfterOrders) / cancels;
      }
    }
  }
  if (l.error.empty()) {
    for (size_t i = 0; i < l.called.size() && i < l.arrived.size(); ++i) {
      if (l.arrived[i] == SteadyTime()) continue;
      f.us.push_back(std::chrono::duration<double, std::micro>(l.arrived[i] - l.called[i]).count());
    }
    f.p50 = benchcorpus::percentile(f.us, 50);
    f.p99 = benchcorpus::percentile(f.us, 99);
    f.p999 = benchcorpus::percentile(f.us, 99.9);
  }
  return f;
}

int run(int argc, char** argv) {
  long n = 100000, rateN = 20000, cancels = 100000;
  double rate = 10000;
  std::string jsonPath, only, samples, peerMode = "spin", seqFiles = "write";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--orders") n = std::atol(argv[i + 1]);
    if (a == "--rate-orders") rateN = std::atol(argv[i + 1]);
    if (a == "--rate") rate = std::atof(argv[i + 1]);
    if (a == "--cancels") cancels = std::atol(argv[i + 1]);
    if (a == "--json") jsonPath = argv[i + 1];
    if (a == "--only") only = argv[i + 1];
    if (a == "--samples") samples = argv[i + 1];
    if (a == "--peer") peerMode = argv[i + 1];
    if (a == "--seq-files") seqFiles = argv[i + 1];
  }
  if (seqFiles != "write" && seqFiles != "mapped") {
    std::fprintf(stderr, "--seq-files write|mapped\n");
    return 2;
  }
  if (peerMode != "spin" && peerMode != "sleep") {
    std::fprintf(stderr, "--peer spin|sleep\n");
    return 2;
  }
  const bool spin = peerMode == "spin";
  if (only != "gateway" && only != "quickfix") {
    std::fprintf(stderr, "--only gateway|quickfix\n");
    return 2;
  }
  const auto scratch = benchcorpus::scratchDirWithLog("orders_bench");
  if (!scratch) return 1;
  const std::filesystem::path& dir = *scratch;

  const bool gateway = only == "gateway";
  const bool mapped = gateway && seqFiles == "mapped";
  const std::string side = mapped ? "gateway-mapped" : only;
  const Run t = gateway ? runGateway((dir / "throughput").string(), n, 0, cancels, spin, mapped)
                        : runQuickFIX((dir / "throughput").string(), n, 0, cancels, spin);
  const Run l = gateway ? runGateway((dir / "latency").string(), rateN, rate, 0, spin, mapped)
                        : runQuickFIX((dir / "latency").string(), rateN, rate, 0, spin);
  const Figures f = figuresOf(t, l, n, cancels);
  for (const auto* e : {&t.error, &l.error}) {
    if (!e->empty()) std::printf("error: %s\n", e->c_str());
  }
  std::printf(
      "%-14s %-5s %10.0f orders/s   p50 %7.1f us   p99 %7.1f us   p99.9 %7.1f us   "
      "kept %6.0f B/order, %5.0f B/message (heap %4.0f, %4.0f)\n",
      side.c_str(), peerMode.c_str(), f.perS, f.p50, f.p99, f.p999, f.bytesPerOrder,
      f.bytesPerMessage, f.heapPerOrder, f.heapPerMessage);
  if (!samples.empty() && !f.us.empty()) {
    if (FILE* out = std::fopen(fmt::format("{}-orders-{}.txt", samples, side).c_str(), "w")) {
      for (double v : f.us) std::fprintf(out, "%.2f\n", v);
      std::fclose(out);
    }
  }
  if (!jsonPath.empty()) {
    if (FILE* out = std::fopen(jsonPath.c_str(), "w")) {
      std::fputs(fmt::format(
                     "{{\"side\": \"{}\", \"peer\": \"{}\", \"orders\": {}, \"rate_orders\": {}, "
                     "\"rate\": {},\n"
                     " \"per_s\": {:.0f}, \"p50_us\": {:.1f}, \"p99_us\": {:.1f}, "
                     "\"p999_us\": {:.1f},\n"
                     " \"bytes_per_order\": {:.0f}, \"bytes_per_message\": {:.1f},\n"
                     " \"heap_bytes_per_order\": {:.0f}, \"heap_bytes_per_message\": {:.1f},\n"
                     " \"errors\": [{}]}}\n",
                     side, peerMode, n, rateN, rate, f.perS, f.p50, f.p99, f.p999, f.bytesPerOrder,
                     f.bytesPerMessage, f.heapPerOrder, f.heapPerMessage,
                     t.error.empty() && l.error.empty() ? std::string()
                                                        : fmt::format("\"{}{}\"", t.error, l.error))
                     .c_str(),
                 out);
      std::fclose(out);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return t.error.empty() && l.error.empty() ? 0 : 1;
}

}  // namespace
}  // namespace fix

int main(int argc, char** argv) { return fix::run(argc, argv); }
