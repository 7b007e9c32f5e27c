// End to end on loopback: the blaster (bench/blaster.h) streams the market
// data mix into the gateway, then into a QuickFIX SocketInitiator, in one
// process. Both sides run as in production: the gateway with its full
// logging (stderr goes to a file) and a real store directory, QuickFIX with
// a FileStore and a FileLog.
//
//   e2e_bench [--messages N] [--rate-messages M] [--rate R] [--json PATH]
//             [--only gateway|busy-poll|spin-taker|reader|busy-poll-reader|quickfix|
//                     bare|bare-spin]
//             [--samples PREFIX] [--busy-taker spin-yield|busy-spin]
//             [--stream mix|x1] [--keep 1]
//
// --stream x1 sends one-entry incremental refreshes only (one record per
// message) instead of the market data mix: the wire-to-consumer figure a
// desk watches, where the consumer's wake-ups weigh most. The sides bare
// and bare-spin are the floor under every consumer: a plain socket that
// logs on and only reads, blocking in poll() or spinning on recv() (latency
// only).
//
// The gateway runs twice: as configured by default (blocking reader and
// taker), and in busy-poll mode (the reader spins on its socket on the last
// CPU, where the log writer runs too; the taker spins on the queue on the
// first, which it shares with the blaster; latency only). Twice more for
// latency with a record consumer on the reader instead of the queue's taker
// (SetRecordConsumer): with the default reader, and busy-polling. --samples
// writes each latency run's figures in microseconds, sorted, one per line,
// to PREFIX-<side>.txt.
// Throughput: messages per second from the first byte written to the last
// record taken off GetMarketData() (QuickFIX: the last fromApp). Latency at
// a fixed rate: from the write of each message to the take of its last
// record (the consumer's call, for the reader-thread consumer). The floor: one log line written to
// the same kind of file plus one sequence save, timed alone, per message.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/blaster.h"
#include "bench/corpus.h"
#include "bench/e2e_quickfix.h"
#include "bench/scratch_dir.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"
#include "fix/session/sequence_file.h"

namespace fix {
namespace {

using benchcorpus::SteadyTime;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Latency {
  double p50 = 0, p99 = 0, p999 = 0;  // microseconds
  std::vector<double> us;             // every sample, sorted
};

Latency latencyOf(const std::vector<SteadyTime>& sent, const std::vector<SteadyTime>& taken) {
  Latency l;
  for (size_t i = 0; i < sent.size() && i < taken.size(); ++i) {
    if (taken[i] == SteadyTime() || sent[i] == SteadyTime()) continue;
    l.us.push_back(std::chrono::duration<double, std::micro>(taken[i] - sent[i]).count());
  }
  l.p50 = benchcorpus::percentile(l.us, 50);
  l.p99 = benchcorpus::percentile(l.us, 99);
  l.p999 = benchcorpus::percentile(l.us, 99.9);
  std::sort(l.us.begin(), l.us.end());
  return l;
}

void writeSamples(const std::string& prefix, const char* side, const Latency& l) {
  if (prefix.empty() || l.us.empty()) return;
  if (FILE* f = std::fopen(fmt::format("{}-{}.txt", prefix, side).c_str(), "w")) {
    for (double v : l.us) std::fprintf(f, "%.2f\n", v);
    std::fclose(f);
  }
}

// The CPUs this process may run on, lowest first.
std::vector<int> allowedCPUs() {
  cpu_set_t set;
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

void pinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void unpinThisThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// kSpinTaker: the default reader, with a taker that spins on the queue
// (busy-spin), so that the reader's cost of waking a blocked taker shows
// beside the same reader with none to wake.
enum class Mode { kDefault, kBusyPoll, kSpinTaker };
// Who takes the records: a taker on GetMarketData(), or a consumer on the
// session's reader.
enum class Taker { kQueue, kReader };

struct GatewayRun {
  std::string error;
  long records = 0, expected = 0;
  size_t streamBytes = 0;
  // The reader's mean from the read's return to the hand-over of its
  // records (the session's WireToQueue histogram), in microseconds.
  double readToHandOverUs = 0;
  SteadyTime first, last;
  std::vector<SteadyTime> sent, taken;  // per message
};

// Counts `count` records taken at `now`: the last record of message k marks
// when k was taken.
void noteTaken(GatewayRun& r, const std::vector<long>& recordEnd, size_t& k, long count,
               SteadyTime now) {
  r.records += count;
  while (k < recordEnd.size() && recordEnd[k] <= r.records) r.taken[k++] = now;
  r.last = now;
}

// The quotes, on the session's reader: the queue taker's bookkeeping, done
// where the records are made. The bench's thread is woken once, when every
// record has come.
class ReaderTaker final : public RecordConsumer {
 public:
  ReaderTaker(GatewayRun& r, const std::vector<long>& recordEnd) : r_(r), recordEnd_(recordEnd) {}
  RecordKinds kinds() const override { return {RecordKind::kMarketData}; }
  bool consume(HandOver& read) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    noteTaken(r_, recordEnd_, k_, static_cast<long>(read.records().size()), now);
    if (r_.records >= r_.expected) done_.notify_one();
    return true;
  }
  // Waits until every record has come, or none has for 5 s.
  void waitAll() {
    std::unique_lock lock(mu_);
    long seen = -1;
    while (r_.records < r_.expected && r_.records != seen) {
      seen = r_.records;
      done_.wait_for(lock, std::chrono::seconds(5), [&] { return r_.records >= r_.expected; });
    }
  }

 private:
  GatewayRun& r_;
  const std::vector<long>& recordEnd_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t k_ = 0;
};

// One gateway over its own store directory, logged in to a fresh blaster
// that sends n messages at `rate` (0: as fast as it can).
GatewayRun runGateway(const std::string& storeDir, long n, double rate, Mode mode,
                      benchcorpus::Stream stream, WaitStrategy busyTaker = WaitStrategy::kSpinYield,
                      Taker taker = Taker::kQueue) {
  GatewayRun r;
  benchcorpus::Blaster blaster;
  std::vector<long> recordEnd;
  r.expected = benchcorpus::streamRecords(n, &recordEnd, stream);
  r.taken.assign(static_cast<size_t>(n), SteadyTime());

  GatewayConfig config{.StoreDir = storeDir,
                       .Sessions = {SessionSettings{.ID = "RUZU2",
                                                    .Name = "RUZU Market Data Feed",
                                                    .Host = "127.0.0.1",
                                                    .Port = blaster.port(),
                                                    .SenderCompID = "RUZU2",
                                                    .TargetCompID = "RUZU",
                                                    .Username = "RUZU2"}}};
  const std::vector<int> cpus = allowedCPUs();
  const bool busy = mode == Mode::kBusyPoll && cpus.size() >= 2;
  if (mode == Mode::kBusyPoll && !busy) {
    r.error = "busy-poll mode needs two CPUs";
    return r;
  }
  if (busy) {
    config.Sessions[0].BusyPoll = true;
    config.Sessions[0].ReaderCPU = cpus.back();
    config.QueueWait = busyTaker;
    // The log writer's wake-ups go to the reader's CPU, which waits anyway,
    // unless the records are taken on the reader itself: then it has a CPU
    // of its own where there is one, so that it never preempts the consumer.
    config.LogWriterCPU =
        taker == Taker::kReader && cpus.size() >= 3 ? cpus[cpus.size() - 2] : cpus.back();
    // The taker, and the blaster's thread made after this, share the first
    // CPU: the reader has the last one to itself.
    pinThisThread(cpus.front());
  }
  if (mode == Mode::kSpinTaker) config.QueueWait = WaitStrategy::kBusySpin;
  struct Unpin {
    bool busy;
    const std::vector<int>& cpus;
    ~Unpin() {
      if (busy) unpinThisThread(cpus);
    }
  } unpin{busy, cpus};
  auto made = newGatewayImpl(config, Timings::production());
  if (!made) {
    r.error = made.error().message();
    return r;
  }
  std::shared_ptr<GatewayImpl> gw = *made;
  const auto onReader =
      taker == Taker::kReader ? std::make_shared<ReaderTaker>(r, recordEnd) : nullptr;
  if (onReader) (void)gw->SetRecordConsumer(onReader);
  blaster.start(n, rate, stream);
  if (auto c = gw->Connect("RUZU2"); !c) {
    r.error = c.error().message();
    return r;
  }
  // Consumer: a quiet queue for 5 s ends the run (a full queue drops
  // quotes).
  size_t k = 0;
  while (!onReader && r.records < r.expected) {
    auto md = gw->GetMarketData().takeUntil(Clock::now() + std::chrono::seconds(5));
    if (!md) break;
    noteTaken(r, recordEnd, k, 1, Clock::now());
  }
  if (onReader) onReader->waitAll();
  if (std::string e = blaster.join(); !e.empty()) r.error = e;
  if (r.records < r.expected && r.error.empty()) r.error = "records missing";
  r.first = blaster.firstByte();
  r.sent = blaster.sendTimes();
  r.streamBytes = blaster.streamBytes();
  if (auto m = gw->MetricsSnapshot(); m.count("RUZU2")) {
    const DurationHistogram& h = m["RUZU2"].WireToQueue;
    uint64_t count = 0;
    for (uint64_t c : h.Counts) count += c;
    if (count > 0) r.readToHandOverUs = h.SumSeconds * 1e6 / static_cast<double>(count);
  }
  (void)gw->Disconnect("RUZU2");
  gw->waitForTasks(std::chrono::seconds(5));
  blaster.close();
  // The reader has ended: what the consumer wrote is the bench's to read.
  return r;
}

struct QuickFIXSide {
  benchcorpus::QuickFIXRun run;
  SteadyTime first;
  std::vector<SteadyTime> sent;
};

QuickFIXSide runQuickFIX(const std::string& dir, long n, double rate, benchcorpus::Stream stream) {
  QuickFIXSide q;
  benchcorpus::Blaster blaster;
  blaster.start(n, rate, stream);
  q.run = benchcorpus::runQuickFIX(blaster.port(), dir, n, 60);
  if (std::string e = blaster.join(); !e.empty() && q.run.error.empty()) q.run.error = e;
  q.first = blaster.firstByte();
  q.sent = blaster.sendTimes();
  blaster.close();
  return q;
}

// The floor: a plain socket reading the same stream at the same rate.
struct BareSide {
  std::string error;
  std::vector<SteadyTime> sent, taken;
};

BareSide runBare(long n, double rate, benchcorpus::Stream stream, bool spin) {
  BareSide b;
  benchcorpus::Blaster blaster;
  blaster.start(n, rate, stream);
  benchcorpus::BareRead read = benchcorpus::readBare(blaster.port(), n, spin, 60);
  if (std::string e = blaster.join(); !e.empty() && read.error.empty()) read.error = e;
  b.error = std::move(read.error);
  b.taken = std::move(read.taken);
  b.sent = blaster.sendTimes();
  blaster.close();
  return b;
}

// Per message, the syscalls the gateway cannot avoid: one log line written
// to a file like its stderr, and one sequence save.
double floorNsPerMessage(const std::string& dir, long n) {
  const std::string logPath = dir + "/floor.log";
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SequenceFile seq(dir, "FLOOR");
  seq.setRecheckInterval(Timings::production().seqFileRecheck);  // as the gateway saves
  const std::string line =
      "2024/01/02 03:04:05 [FIX] Received from RUZU Market Data Feed: " +
      formatFIXMessage(benchcorpus::message(benchcorpus::kX4, 9, benchcorpus::kFixedTime())) + "\n";
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    if (!seq.save(1, i + 2)) std::abort();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
  ::close(fd);
  return ns;
}

int run(int argc, char** argv) {
  long n = 100000, rateN = 40000;
  double rate = 20000;
  std::string jsonPath;
  bool keep = false;  // --keep 1: leave the logs and stores for a look
  std::string only;   // --only gateway|busy-poll|quickfix: one side
  std::string samples;
  WaitStrategy busyTaker = WaitStrategy::kSpinYield;  // --busy-taker: how the busy-poll taker waits
  benchcorpus::Stream stream = benchcorpus::Stream::kMarketDataMix;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--messages") n = std::atol(argv[i + 1]);
    if (a == "--rate-messages") rateN = std::atol(argv[i + 1]);
    if (a == "--rate") rate = std::atof(argv[i + 1]);
    if (a == "--json") jsonPath = argv[i + 1];
    if (a == "--keep") keep = std::string(argv[i + 1]) == "1";
    if (a == "--only") only = argv[i + 1];
    if (a == "--samples") samples = argv[i + 1];
    if (a == "--busy-taker") busyTaker = parseWaitStrategy(argv[i + 1]).value_or(busyTaker);
    if (a == "--stream" && std::string(argv[i + 1]) == "x1")
      stream = benchcorpus::Stream::kOneEntryX;
  }

  const auto scratch = benchcorpus::scratchDirWithLog("e2e_bench");
  if (!scratch) return 1;
  const std::filesystem::path& dir = *scratch;

  const long rssStart = benchcorpus::peakRssKiB();
  const bool x1 = stream == benchcorpus::Stream::kOneEntryX;
  std::printf("end to end: %ld messages (%s), then %ld at %.0f msg/s\n", n,
              x1 ? "one-entry X" : "W and X mix", rateN, rate);
  std::fflush(stdout);

  const bool gateway = only.empty() || only == "gateway";
  const bool busyPoll = only.empty() || only == "busy-poll";
  const bool quickfix = only.empty() || only == "quickfix";
  const bool spinTaker = only.empty() || only == "spin-taker";
  const bool reader = only.empty() || only == "reader";
  const bool busyReader = only.empty() || only == "busy-poll-reader";
  const bool bare = only.empty() || only == "bare";
  const bool bareSpin = only.empty() || only == "bare-spin";
  GatewayRun gt, gl, gb, gs, gr, gbr;
  QuickFIXSide qt, ql;
  BareSide bb, bs;
  if (gateway) gt = runGateway((dir / "gw-throughput").string(), n, 0, Mode::kDefault, stream);
  const long rssGateway = benchcorpus::peakRssKiB();
  if (gateway) gl = runGateway((dir / "gw-latency").string(), rateN, rate, Mode::kDefault, stream);
  if (busyPoll)
    gb = runGateway((dir / "gw-busy-poll").string(), rateN, rate, Mode::kBusyPoll, stream,
                    busyTaker);
  if (spinTaker)
    gs = runGateway((dir / "gw-spin-taker").string(), rateN, rate, Mode::kSpinTaker, stream);
  if (reader) {
    gr = runGateway((dir / "gw-reader").string(), rateN, rate, Mode::kDefault, stream, busyTaker,
                    Taker::kReader);
  }
  if (busyReader) {
    gbr = runGateway((dir / "gw-busy-poll-reader").string(), rateN, rate, Mode::kBusyPoll, stream,
                     busyTaker, Taker::kReader);
  }
  if (quickfix) qt = runQuickFIX((dir / "qf-throughput").string(), n, 0, stream);
  if (quickfix) ql = runQuickFIX((dir / "qf-latency").string(), rateN, rate, stream);
  if (bare) bb = runBare(rateN, rate, stream, false);
  if (bareSpin) bs = runBare(rateN, rate, stream, true);
  const double floorNs = floorNsPerMessage(dir.string(), 20000);

  const double gwRate = gateway && gt.records == gt.expected ? n / seconds(gt.last - gt.first) : 0;
  const double qfRate = quickfix && qt.run.messages == n ? n / seconds(qt.run.last - qt.first) : 0;
  const double costNs = gwRate > 0 ? 1e9 / gwRate : 0;
  const Latency gwLat = latencyOf(gl.sent, gl.taken);
  const Latency busyLat = latencyOf(gb.sent, gb.taken);
  const Latency qfLat = latencyOf(ql.sent, ql.run.taken);
  const Latency spinTakerLat = latencyOf(gs.sent, gs.taken);
  const Latency readerLat = latencyOf(gr.sent, gr.taken);
  const Latency busyReaderLat = latencyOf(gbr.sent, gbr.taken);
  const Latency bareLat = latencyOf(bb.sent, bb.taken);
  const Latency spinLat = latencyOf(bs.sent, bs.taken);
  writeSamples(samples, "gateway", gwLat);
  writeSamples(samples, "busy-poll", busyLat);
  writeSamples(samples, "quickfix", qfLat);
  writeSamples(samples, "spin-taker", spinTakerLat);
  writeSamples(samples, "reader", readerLat);
  writeSamples(samples, "busy-poll-reader", busyReaderLat);
  writeSamples(samples, "bare", bareLat);
  writeSamples(samples, "bare-spin", spinLat);
  const std::vector<const std::string*> errors = {
      &gt.error,  &gl.error,     &gb.error,     &gs.error, &gr.error,
      &gbr.error, &qt.run.error, &ql.run.error, &bb.error, &bs.error};

  for (const auto* e : errors) {
    if (!e->empty()) std::printf("error: %s\n", e->c_str());
  }
  std::printf("throughput   gateway %10.0f msg/s   QuickFIX %10.0f msg/s   ratio %.2fx\n", gwRate,
              qfRate, qfRate > 0 ? gwRate / qfRate : 0);
  std::printf("latency p50  gateway %8.1f us   QuickFIX %8.1f us\n", gwLat.p50, qfLat.p50);
  std::printf("latency p99  gateway %8.1f us   QuickFIX %8.1f us   ratio %.2f\n", gwLat.p99,
              qfLat.p99, qfLat.p99 > 0 ? gwLat.p99 / qfLat.p99 : 0);
  std::printf("latency p999 gateway %8.1f us   QuickFIX %8.1f us\n", gwLat.p999, qfLat.p999);
  std::printf("busy-poll    p50 %.1f us   p99 %.1f us   p999 %.1f us\n", busyLat.p50, busyLat.p99,
              busyLat.p999);
  std::printf("spin taker   p50 %.1f us   p99 %.1f us\n", spinTakerLat.p50, spinTakerLat.p99);
  std::printf(
      "reader, read to hand-over (mean): blocking taker %.2f us   spinning taker %.2f us   "
      "busy-poll %.2f us\n",
      gl.readToHandOverUs, gs.readToHandOverUs, gb.readToHandOverUs);
  std::printf("bare recv    p50 %.1f us   p99 %.1f us   (spinning: p50 %.1f us   p99 %.1f us)\n",
              bareLat.p50, bareLat.p99, spinLat.p50, spinLat.p99);
  std::printf("on reader    p50 %.1f us   p99 %.1f us   p999 %.1f us   p50 / QuickFIX %.2f\n",
              readerLat.p50, readerLat.p99, readerLat.p999,
              qfLat.p50 > 0 ? readerLat.p50 / qfLat.p50 : 0);
  std::printf("busy reader  p50 %.1f us   p99 %.1f us   p999 %.1f us\n", busyReaderLat.p50,
              busyReaderLat.p99, busyReaderLat.p999);
  std::printf("cost/message %.0f ns   syscall floor %.0f ns   ratio %.2fx\n", costNs, floorNs,
              floorNs > 0 ? costNs / floorNs : 0);
  std::printf("peak RSS     start %ld KiB   after the gateway run %ld KiB\n", rssStart, rssGateway);

  if (!jsonPath.empty()) {
    const std::string json = fmt::format(
        "{{\"messages\": {}, \"rate_messages\": {}, \"rate\": {},\n"
        " \"gateway_msgs_per_s\": {:.0f}, \"quickfix_msgs_per_s\": {:.0f},\n"
        " \"gateway_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, \"p999\": {:.1f}}},\n"
        " \"quickfix_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, \"p999\": {:.1f}}},\n"
        " \"busy_poll_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, \"p999\": {:.1f}}},\n"
        " \"bare_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, \"p999\": {:.1f}}},\n"
        " \"bare_spin_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, \"p999\": {:.1f}}},\n"
        " \"spin_taker_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, \"p999\": {:.1f}}},\n"
        " \"read_to_hand_over_us\": {{\"blocking_taker\": {:.2f}, \"spinning_taker\": {:.2f}, "
        "\"busy_poll\": {:.2f}}},\n"
        " \"stream\": \"{}\",\n"
        " \"reader_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, \"p999\": {:.1f}}},\n"
        " \"busy_poll_reader_latency_us\": {{\"p50\": {:.1f}, \"p99\": {:.1f}, \"p999\": "
        "{:.1f}}},\n"
        " \"cost_per_message_ns\": {:.0f}, \"syscall_floor_ns\": {:.0f},\n"
        " \"peak_rss_kib_start\": {}, \"peak_rss_kib_after_gateway\": {},\n"
        " \"blaster_buffer_kib\": {},\n"
        " \"errors\": [{}]}}\n",
        n, rateN, rate, gwRate, qfRate, gwLat.p50, gwLat.p99, gwLat.p999, qfLat.p50, qfLat.p99,
        qfLat.p999, busyLat.p50, busyLat.p99, busyLat.p999, bareLat.p50, bareLat.p99, bareLat.p999,
        spinLat.p50, spinLat.p99, spinLat.p999, spinTakerLat.p50, spinTakerLat.p99,
        spinTakerLat.p999, gl.readToHandOverUs, gs.readToHandOverUs, gb.readToHandOverUs,
        x1 ? "x1" : "mix", readerLat.p50, readerLat.p99, readerLat.p999, busyReaderLat.p50,
        busyReaderLat.p99, busyReaderLat.p999, costNs, floorNs, rssStart, rssGateway,
        gt.streamBytes / 1024, [&] {
          std::string out;
          for (const auto* e : errors) {
            if (e->empty()) continue;
            if (!out.empty()) out += ", ";
            out += "\"" + *e + "\"";
          }
          return out;
        }());
    if (FILE* f = std::fopen(jsonPath.c_str(), "w")) {
      std::fputs(json.c_str(), f);
      std::fclose(f);
    }
  }
  std::error_code ec;
  if (!keep) std::filesystem::remove_all(dir, ec);
  const bool ok = (!gateway || gwRate > 0) && (!quickfix || qfRate > 0) &&
                  (!busyPoll || (gb.error.empty() && !busyLat.us.empty())) &&
                  (!spinTaker || gs.error.empty()) && (!bare || bb.error.empty()) &&
                  (!bareSpin || bs.error.empty()) &&
                  (!reader || (gr.error.empty() && !readerLat.us.empty())) &&
                  (!busyReader || (gbr.error.empty() && !busyReaderLat.us.empty()));
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace fix

int main(int argc, char** argv) { return fix::run(argc, argv); }
