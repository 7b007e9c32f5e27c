// Per-symbol quotes: a bounded random walk of the mid with a fixed spread.
// Prices move on a grid of points (0.00001, or 0.001 for mids of 20 and more,
// as JPY pairs quote) so that they print exactly. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "options.h"

namespace lpsim {

struct Quote {
  std::string bid, ask;          // prices as sent, fixed decimals
  std::string bidSize, askSize;  // whole units
};

class PriceFeed {
 public:
  PriceFeed(const std::vector<SymbolSpec>& symbols, unsigned seed);
  PriceFeed(const PriceFeed&) = delete;
  PriceFeed& operator=(const PriceFeed&) = delete;

  bool quotes(const std::string& symbol) const;
  // The current quote of a quoted symbol.
  Quote current(const std::string& symbol);
  // Moves the mid one step and returns the new quote.
  Quote step(const std::string& symbol);

 private:
  struct Walk {
    long long center = 0;  // in points
    long long mid = 0;     // in points
    double point = 0;
    int decimals = 0;
  };

  Quote quoteOf(const Walk& w);

  std::mutex mu_;
  std::map<std::string, Walk> walks_;  // keys constant after construction
  std::mt19937 rng_;
};

}  // namespace lpsim
