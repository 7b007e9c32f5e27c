// The simulator's own FIX 4.4 data dictionary: every message it takes or
// sends, with the standard required fields, groups, field types and the enums
// of the fields it acts on. QuickFIX checks each inbound message against it,
// so a malformed one gets a session-level Reject (35=3) naming the tag, and
// never reaches the application. Fields of a message that it does not list
// are refused too; only user-defined tags (5000 and up) pass unchecked.
#pragma once

#include <string>

namespace lpsim {

// Writes the dictionary into `dir` and returns its path; on failure returns an
// empty text and sets `err`.
std::string writeDictionary(const std::string& dir, std::string& err);

}  // namespace lpsim
