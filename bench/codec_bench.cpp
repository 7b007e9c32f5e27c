// Hot paths of the codec and the sequence-number file.
//
// The save variants write the same "%d:%d" text with growing numbers
// into a fresh directory under the working directory (the store lives on the
// same kind of file system): SequenceFile::save as the gateway does it (by
// default, and with its mapped page), a plain open + truncate + write +
// close, a temporary file renamed over the old one, and a bare positioned
// write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "fix/app/decoders.h"
#include "fix/base/batch.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/codec/message_view.h"
#include "fix/gateway_impl.h"
#include "fix/session/comp_ids.h"
#include "fix/session/header_check.h"
#include "fix/session/sequence_file.h"

namespace fix {
namespace {

// A directory under the working directory, removed when done.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = "codec_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The "%d:%d" text of the i-th save: the outbound number grows, the
// inbound one follows at half the rate, as in a session that mostly sends.
size_t seqText(char* buf, int64_t i) {
  return static_cast<size_t>(fmt::format_to(buf, "{}:{}", 1000 + i, 500 + i / 2) - buf);
}

// Creates or truncates the file and writes the text: the save as a plain
// sequence of calls.
bool writeWhole(const std::string& path, const char* text, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, size) == static_cast<ssize_t>(size);
  return ::close(fd) == 0 && ok;
}

void seqSaves(benchmark::State& state, SequenceFile::Saves saves) {
  BenchDir dir;
  SequenceFile f(dir.path(), "RUZU2", saves);
  f.setRecheckInterval(Timings::production().seqFileRecheck);  // as the gateway saves
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    if (!f.save(1000 + i, 500 + i / 2)) state.SkipWithError("save failed");
  }
}

// The default: one pwrite per save.
void BM_SeqSave_SequenceFile(benchmark::State& state) {
  seqSaves(state, SequenceFile::Saves::kWrite);
}
BENCHMARK(BM_SeqSave_SequenceFile);

// With MapSeqFilesWithSIGBUSHandler: a store into the mapped page.
void BM_SeqSave_SequenceFileMapped(benchmark::State& state) {
  seqSaves(state, SequenceFile::Saves::kMappedPage);
}
BENCHMARK(BM_SeqSave_SequenceFileMapped);

void BM_SeqSave_OpenTruncWriteClose(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.file("RUZU2.seqnums");
  char buf[48];
  int64_t i = 0;
  for (auto _ : state) {
    const size_t n = seqText(buf, ++i);
    if (!writeWhole(path, buf, n)) state.SkipWithError("write");
  }
}
BENCHMARK(BM_SeqSave_OpenTruncWriteClose);

void BM_SeqSave_TmpFileRename(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.file("RUZU2.seqnums");
  const std::string tmp = path + ".tmp";
  char buf[48];
  int64_t i = 0;
  for (auto _ : state) {
    const size_t n = seqText(buf, ++i);
    if (!writeWhole(tmp, buf, n)) state.SkipWithError("write");
    if (::rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("rename");
  }
}
BENCHMARK(BM_SeqSave_TmpFileRename);

// The in-place rewrite alone, without SequenceFile's check (every 100 ms)
// that the file still has a name: the price of that check is the difference.
void BM_SeqSave_PwriteOnly(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.file("RUZU2.seqnums");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  char buf[48];
  int64_t i = 0;
  for (auto _ : state) {
    const size_t n = seqText(buf, ++i);
    if (::pwrite(fd, buf, n, 0) != static_cast<ssize_t>(n)) state.SkipWithError("pwrite");
  }
  ::close(fd);
}
BENCHMARK(BM_SeqSave_PwriteOnly);

std::string withSoh(std::string text) {
  for (char& c : text) {
    if (c == '|') c = kSOH;
  }
  return text;
}

// Realistic FX market data: full refreshes and incremental refreshes of a
// few majors, as a liquidity provider streams them.
std::string marketDataMessage(int seqNum) {
  static const char* const kSymbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCHF"};
  const char* symbol = kSymbols[seqNum % 5];
  const double mid = 1.08 + (seqNum % 97) * 0.00001;
  std::string body;
  if (seqNum % 3 == 0) {
    body = fmt::format(
        "35=W|49=RUZU|56=RUZU2|34={}|52=20240102-03:04:05.678|262=MD_{}_1704164645678000000|"
        "55={}|268=2|269=0|270={:.5f}|271=1000000|269=1|270={:.5f}|271=1000000|",
        seqNum, symbol, symbol, mid - 0.00001, mid + 0.00001);
  } else {
    body = fmt::format(
        "35=X|49=RUZU|56=RUZU2|34={}|52=20240102-03:04:05.678|268=2|279=1|269=0|55={}|"
        "270={:.5f}|271=2000000|279=1|269=1|55={}|270={:.5f}|271=2000000|",
        seqNum, symbol, mid - 0.00002, symbol, mid + 0.00002);
  }
  return buildMessage("FIX.4.4", withSoh(body));
}

// One 8 KiB read's worth: whole messages and, as on the wire, the start of
// the next one.
std::string marketDataChunk() {
  std::string chunk;
  for (int seq = 1; chunk.size() < 8192; ++seq) chunk += marketDataMessage(seq);
  chunk.resize(8192);
  return chunk;
}

// Splits and validates the chunk on every iteration; returns the number of
// complete messages in it.
size_t splitAndValidateLoop(benchmark::State& state, const std::string& chunk) {
  std::vector<std::string_view> parts;
  size_t messages = 0;
  for (auto _ : state) {
    splitFIXMessages(chunk, parts);
    messages = 0;
    for (const auto& m : parts) {
      if (!isCompleteMessage(m)) continue;
      if (!validateMessage(m)) state.SkipWithError("invalid message");
      ++messages;
    }
    benchmark::DoNotOptimize(parts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  return messages;
}

void BM_SplitAndValidate8KiB(benchmark::State& state) {
  const std::string chunk = marketDataChunk();
  const size_t messages = splitAndValidateLoop(state, chunk);
  state.counters["msgs/chunk"] = static_cast<double>(messages);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SplitAndValidate8KiB);

void BM_ExtractTag(benchmark::State& state, const char* tag) {
  const std::string msg = marketDataMessage(3);  // a full refresh, ~190 bytes
  for (auto _ : state) benchmark::DoNotOptimize(extractTag(msg, tag));
}
BENCHMARK_CAPTURE(BM_ExtractTag, late_CheckSum_10, "10");
BENCHMARK_CAPTURE(BM_ExtractTag, absent_58, "58");
BENCHMARK_CAPTURE(BM_ExtractTag, early_MsgType_35, "35");

void BM_BuildMarketDataRequest(benchmark::State& state) {
  const std::string body = withSoh(
      "35=V|49=RUZU2|56=RUZU|34=12|52=20240102-03:04:05.678|262=MD_EURUSD_1704164645678901234|"
      "263=1|264=0|267=2|269=0|269=1|146=1|55=EURUSD|460=4|167=FXSPOT|207=RUZU|15=USD|");
  for (auto _ : state) benchmark::DoNotOptimize(buildMessage("FIX.4.4", body));
}
BENCHMARK(BM_BuildMarketDataRequest);

// ---- The fixed corpus (bench/corpus.h), also read by quickfix_codec_bench ----

using benchcorpus::Kind;

void BM_Corpus_SplitAndValidate8KiB(benchmark::State& state) {
  const std::string chunk = benchcorpus::chunk8KiB({benchcorpus::kW2, benchcorpus::kX1,
                                                    benchcorpus::kX4, benchcorpus::kHeartbeat,
                                                    benchcorpus::kW10, benchcorpus::kExecReport});
  const size_t messages = splitAndValidateLoop(state, chunk);
  state.counters["msgs/chunk"] = static_cast<double>(messages);
}
BENCHMARK(BM_Corpus_SplitAndValidate8KiB);

// One gateway for the process, over a store directory under the working
// directory, with its log lines going to /dev/null: the decoders write one
// line per full refresh, and the benchmark should not flood the terminal.
GatewayImpl& benchGateway() {
  static GatewayImpl* gw = [] {
    static BenchDir dir;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0 || ::dup2(devnull, STDERR_FILENO) < 0) std::abort();
    ::close(devnull);
    GatewayConfig config{.StoreDir = dir.path(),
                         .Sessions = {SessionSettings{.ID = "RUZU2",
                                                      .Name = "RUZU Market Data Feed",
                                                      .SenderCompID = "RUZU2",
                                                      .TargetCompID = "RUZU"}}};
    auto made = newGatewayImpl(config, Timings::production());
    if (!made) std::abort();
    static std::shared_ptr<GatewayImpl> keep = *made;
    return keep.get();
  }();
  return *gw;
}

// The reader handles the messages of one read as a batch: their log lines go
// out in one write and their records become takeable together. The decode
// benchmarks do the same, one batch per 8 KiB worth of the message, so the
// per-message figure carries its share of the write.
class ReadBatches {
 public:
  ReadBatches(GatewayImpl& gw, size_t messageSize)
      : gw_(gw), perRead_(std::max<size_t>(1, 8192 / messageSize)) {
    batch_.setReceivedAt(std::chrono::steady_clock::now());
  }

  // Call after each message.
  void messageDone() {
    if (++inBatch_ < perRead_) return;
    finish();
  }
  Batch& batch() { return batch_; }
  // Commits what is held and takes every record off the queue, in one
  // batch take as a consumer of bursts takes them.
  size_t finish() {
    inBatch_ = 0;
    batch_.commit();
    // The next read returns: the reader reads the clock once per read.
    batch_.setReceivedAt(std::chrono::steady_clock::now());
    taken_.clear();
    records_ += gw_.GetMarketData().tryTakeBatch(taken_);
    for (const MarketData& r : taken_) benchmark::DoNotOptimize(r.Bid);
    return records_;
  }

 private:
  GatewayImpl& gw_;
  const size_t perRead_;
  size_t inBatch_ = 0;
  size_t records_ = 0;
  std::vector<MarketData> taken_;
  Batch batch_;
};

void decode(GatewayImpl& gw, Batch& batch, LPSession& s, Kind kind, const MessageView& msg) {
  if (kind == benchcorpus::kW2 || kind == benchcorpus::kW10) {
    gw.handleMarketDataSnapshot(batch, s, msg);
  } else {
    gw.handleMarketDataIncremental(batch, s, msg);
  }
}

void checkRecords(benchmark::State& state, Kind kind, size_t records) {
  if (records != state.iterations() * static_cast<size_t>(benchcorpus::recordsOf(kind)))
    state.SkipWithError("unexpected record count");
}

// Splits msg, checks each message as the reader does (complete, CheckSum,
// BodyLength), parses it into the view and calls step(view).
template <typename Step>
void eachParsed(benchmark::State& state, std::string_view msg, std::vector<std::string_view>& parts,
                MessageView& view, Step&& step) {
  splitFIXMessages(msg, parts);
  for (const auto& m : parts) {
    if (!isCompleteMessage(m) || !validateMessage(m)) state.SkipWithError("invalid message");
    view.parse(m);
    step(view);
  }
}

// Decoding alone: the message is already split, validated and parsed.
void BM_Decode(benchmark::State& state, Kind kind) {
  GatewayImpl& gw = benchGateway();
  LPSession& s = *gw.session("RUZU2");
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  const MessageView view(msg);
  ReadBatches reads(gw, msg.size());
  for (auto _ : state) {
    decode(gw, reads.batch(), s, kind, view);
    reads.messageDone();
  }
  checkRecords(state, kind, reads.finish());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["bytes"] = static_cast<double>(msg.size());
}
BENCHMARK_CAPTURE(BM_Decode, W_2, benchcorpus::kW2);
BENCHMARK_CAPTURE(BM_Decode, W_10, benchcorpus::kW10);
BENCHMARK_CAPTURE(BM_Decode, X_1, benchcorpus::kX1);
BENCHMARK_CAPTURE(BM_Decode, X_4, benchcorpus::kX4);

// The whole inbound path of one message short of the socket and the session
// checks: split, completeness, checksum and length, the one pass of the
// view, then the decoder.
void BM_SplitValidateDecode(benchmark::State& state, Kind kind) {
  GatewayImpl& gw = benchGateway();
  LPSession& s = *gw.session("RUZU2");
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  ReadBatches reads(gw, msg.size());
  std::vector<std::string_view> parts;
  MessageView view;  // one for the thread, as the reader keeps it
  for (auto _ : state) {
    eachParsed(state, msg, parts, view,
               [&](const MessageView& m) { decode(gw, reads.batch(), s, kind, m); });
    reads.messageDone();
  }
  checkRecords(state, kind, reads.finish());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["bytes"] = static_cast<double>(msg.size());
}
BENCHMARK_CAPTURE(BM_SplitValidateDecode, W_2, benchcorpus::kW2);
BENCHMARK_CAPTURE(BM_SplitValidateDecode, W_10, benchcorpus::kW10);
BENCHMARK_CAPTURE(BM_SplitValidateDecode, X_1, benchcorpus::kX1);
BENCHMARK_CAPTURE(BM_SplitValidateDecode, X_4, benchcorpus::kX4);

// The parse alone, as QuickFIX's setString is measured: split, completeness,
// checksum and length, the view's pass, then the decoder into a record. No
// session, quote cache, log line or queue.
void BM_ParseToRecord(benchmark::State& state, Kind kind) {
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  std::vector<std::string_view> parts;
  MessageView view;
  for (auto _ : state) {
    eachParsed(state, msg, parts, view, [](const MessageView& m) {
      MarketData md = decodeMarketDataSnapshot(m);
      benchmark::DoNotOptimize(md);
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["bytes"] = static_cast<double>(msg.size());
}
BENCHMARK_CAPTURE(BM_ParseToRecord, W_2, benchcorpus::kW2);
BENCHMARK_CAPTURE(BM_ParseToRecord, W_10, benchcorpus::kW10);

// What the reader reads of each message before and while handing it over,
// short of the socket, the log and the queues: split, completeness,
// checksum and length, the view's pass, the MsgType of the dispatch, the
// header and CompID checks, the MsgSeqNum and PossDupFlag that the
// sequence rules take, and the decoder into its records. Every step after the pass reads the view.
void BM_ChecksToRecord(benchmark::State& state, Kind kind) {
  LPSession& s = *benchGateway().session("RUZU2");
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  const HeaderRules rules{.beginString = "FIX.4.4"};  // no max_latency: the clock is not read
  std::vector<std::string_view> parts;
  MessageView view;
  for (auto _ : state) {
    eachParsed(state, msg, parts, view, [&](const MessageView& m) {
      benchmark::DoNotOptimize(m.get(tag::MsgType));
      if (checkHeader(m, rules) || findCompIDProblem(s, m)) state.SkipWithError("refused");
      benchmark::DoNotOptimize(parseInt64(m.get(tag::MsgSeqNum)));
      benchmark::DoNotOptimize(m.contains(tag::PossDupFlag, "Y"));
      if (kind == benchcorpus::kW2 || kind == benchcorpus::kW10) {
        MarketData md = decodeMarketDataSnapshot(m);
        benchmark::DoNotOptimize(md);
      } else {
        forEachIncrementalEntry(m, [](const IncrementalEntry& e) { benchmark::DoNotOptimize(e); });
      }
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK_CAPTURE(BM_ChecksToRecord, W_2, benchcorpus::kW2);
BENCHMARK_CAPTURE(BM_ChecksToRecord, W_10, benchcorpus::kW10);
BENCHMARK_CAPTURE(BM_ChecksToRecord, X_4, benchcorpus::kX4);

// The view's one pass alone, over a message already split and validated:
// what every later step reads instead of the bytes.
void BM_ViewParse(benchmark::State& state, Kind kind) {
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  MessageView view;
  for (auto _ : state) {
    view.parse(msg);
    benchmark::DoNotOptimize(view.fields().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["fields"] = static_cast<double>(view.fields().size());
}
BENCHMARK_CAPTURE(BM_ViewParse, W_2, benchcorpus::kW2);
BENCHMARK_CAPTURE(BM_ViewParse, W_10, benchcorpus::kW10);
BENCHMARK_CAPTURE(BM_ViewParse, ExecReport, benchcorpus::kExecReport);

// What the parse spends before the view: the framing (split and the
// completeness check), then the CheckSum and BodyLength checks, and the
// CheckSum's sum alone, each over one message.
void BM_Framing(benchmark::State& state, Kind kind) {
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  std::vector<std::string_view> parts;
  for (auto _ : state) {
    splitFIXMessages(msg, parts);
    benchmark::DoNotOptimize(isCompleteMessage(parts.front()));
  }
}
BENCHMARK_CAPTURE(BM_Framing, W_2, benchcorpus::kW2);
void BM_Validate(benchmark::State& state, Kind kind) {
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(validateMessage(msg).has_value());
}
BENCHMARK_CAPTURE(BM_Validate, W_2, benchcorpus::kW2);
void BM_CheckSumSum(benchmark::State& state, Kind kind) {
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(calculateChecksum(msg));
}
BENCHMARK_CAPTURE(BM_CheckSumSum, W_2, benchcorpus::kW2);

}  // namespace
}  // namespace fix
