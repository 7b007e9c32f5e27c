// The simulator's own FIX 4.4 data dictionary: every message it takes or
// sends, with the standard required fields, groups, field types and the enums
// of the fields it acts on. QuickFIX checks each inbound message against it,
// so a malformed one gets a session-level Reject (35=3) naming the tag, and
// never reaches the application. Fields of a message that it does not list
// are refused too; only user-defined tags (5000 and up) pass unchecked.
//
// It is a data file, lp_simulator_FIX44.xml, installed (and built) beside
// the program.
#pragma once

#include <string>

namespace lpsim {

// The dictionary's name beside the program.
extern const char kDictionaryFile[];

// The dictionary's path: `given` when it is set (--dictionary), else
// kDictionaryFile in the running program's directory (/proc/self/exe). The
// file must hold something readable; otherwise returns an empty text and
// sets `err` to the path and what is wrong.
std::string findDictionary(const std::string& given, std::string& err);

}  // namespace lpsim
