#include "price_feed.h"

#include <cmath>
#include <cstdio>

namespace lpsim {
namespace {

// In points: a step of half a pip, a spread of one pip, and the mid kept within
// 100 pips of where it started.
constexpr long long kStep = 5;
constexpr long long kHalfSpread = 5;
constexpr long long kBound = 1000;

std::string price(long long points, double point, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(points) * point);
  return buf;
}

}  // namespace

PriceFeed::PriceFeed(const std::vector<SymbolSpec>& symbols, unsigned seed) : rng_(seed) {
  for (const SymbolSpec& s : symbols) {
    Walk w;
    w.decimals = s.mid >= 20 ? 3 : 5;
    w.point = s.mid >= 20 ? 0.001 : 0.00001;
    w.center = std::llround(s.mid / w.point);
    // The bid must stay above zero however far the walk goes.
    if (w.center < kBound + kHalfSpread + 1) w.center = kBound + kHalfSpread + 1;
    w.mid = w.center;
    walks_[s.name] = w;
  }
}

bool PriceFeed::quotes(const std::string& symbol) const { return walks_.count(symbol) > 0; }

Quote PriceFeed::current(const std::string& symbol) {
  std::lock_guard<std::mutex> lock(mu_);
  return quoteOf(walks_.at(symbol));
}

Quote PriceFeed::step(const std::string& symbol) {
  std::lock_guard<std::mutex> lock(mu_);
  Walk& w = walks_.at(symbol);
  long long delta = std::bernoulli_distribution(0.5)(rng_) ? kStep : -kStep;
  if (std::llabs(w.mid + delta - w.center) > kBound) delta = -delta;  // reflect at the bound
  w.mid += delta;
  return quoteOf(w);
}

Quote PriceFeed::quoteOf(const Walk& w) {
  static const char* const kSizes[] = {"1000000", "2000000", "3000000", "5000000"};
  std::uniform_int_distribution<int> size(0, 3);
  Quote q;
  q.bid = price(w.mid - kHalfSpread, w.point, w.decimals);
  q.ask = price(w.mid + kHalfSpread, w.point, w.decimals);
  q.bidSize = kSizes[size(rng_)];
  q.askSize = kSizes[size(rng_)];
  return q;
}

}  // namespace lpsim
