// The simulator's own FIX 4.4 data dictionary: just the session messages and
// the MarketDataRequest, whose repeating groups QuickFIX must know to accept
// a request with two MDEntryType (269) fields. Everything else is left loose
// (unknown fields allowed, no enum checks), so only the structure is enforced.
#pragma once

#include <string>

namespace lpsim {

// Writes the dictionary into `dir` and returns its path; on failure returns an
// empty text and sets `err`.
std::string writeDictionary(const std::string& dir, std::string& err);

}  // namespace lpsim
