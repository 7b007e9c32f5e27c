// QuickFIX's parse of the same corpus the gateway's codec benchmarks read:
// FIX::Message::setString without a data dictionary (the cheapest parse the
// engine offers), and one memchr pass over the same bytes as the floor any
// parser has to touch. Built with gnu++14: QuickFIX 1.15 headers use dynamic
// exception specifications.
#include <benchmark/benchmark.h>
#include <quickfix/Message.h>

#include <cstring>
#include <string>

#include "bench/corpus.h"

namespace {

using benchcorpus::Kind;

void BM_QuickFIX_SetString(benchmark::State& state, Kind kind) {
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  for (auto _ : state) {
    FIX::Message m;
    m.setString(msg, false);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["bytes"] = static_cast<double>(msg.size());
}
BENCHMARK_CAPTURE(BM_QuickFIX_SetString, W_2, benchcorpus::kW2);
BENCHMARK_CAPTURE(BM_QuickFIX_SetString, W_10, benchcorpus::kW10);
BENCHMARK_CAPTURE(BM_QuickFIX_SetString, X_1, benchcorpus::kX1);
BENCHMARK_CAPTURE(BM_QuickFIX_SetString, X_4, benchcorpus::kX4);
BENCHMARK_CAPTURE(BM_QuickFIX_SetString, Heartbeat, benchcorpus::kHeartbeat);
BENCHMARK_CAPTURE(BM_QuickFIX_SetString, ExecReport, benchcorpus::kExecReport);

// The same parse with the BodyLength and CheckSum checked, as QuickFIX's
// Session checks every message it reads (ValidateLengthAndChecksum, on by
// default), and as the gateway's parse to record checks them.
void BM_QuickFIX_SetStringValidated(benchmark::State& state, Kind kind) {
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  for (auto _ : state) {
    FIX::Message m;
    m.setString(msg, true);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK_CAPTURE(BM_QuickFIX_SetStringValidated, W_2, benchcorpus::kW2);
BENCHMARK_CAPTURE(BM_QuickFIX_SetStringValidated, W_10, benchcorpus::kW10);

// Every SOH of the message found with memchr: one pass over the bytes.
size_t countSoh(const std::string& msg) {
  size_t n = 0;
  const char* p = msg.data();
  const char* end = p + msg.size();
  while (const void* hit = std::memchr(p, '\x01', static_cast<size_t>(end - p))) {
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return n;
}

void BM_MemchrPass(benchmark::State& state, Kind kind) {
  const std::string msg = benchcorpus::message(kind, 7, benchcorpus::kFixedTime(), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(msg.data());
    benchmark::DoNotOptimize(countSoh(msg));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK_CAPTURE(BM_MemchrPass, W_2, benchcorpus::kW2);
BENCHMARK_CAPTURE(BM_MemchrPass, W_10, benchcorpus::kW10);
BENCHMARK_CAPTURE(BM_MemchrPass, X_1, benchcorpus::kX1);
BENCHMARK_CAPTURE(BM_MemchrPass, X_4, benchcorpus::kX4);

}  // namespace

BENCHMARK_MAIN();
