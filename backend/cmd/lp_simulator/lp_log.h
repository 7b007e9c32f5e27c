// The simulator's console log: one "[LP] " line per event on standard error.
// Safe to call from any thread; each line is written with a single write.
#pragma once

#include <string>

namespace lpsim {

void lpLog(const std::string& text);

}  // namespace lpsim
