// What lp_simulator (QuickFIX underneath) wrote to the log files in its
// --dir: tests read them to see what the engine received, sent and
// rejected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fix::testing {

// The lines of the engine's log files (QuickFIX FileLog) whose name
// contains `kind` ("event" or "messages"), in one text.
std::string engineLog(const std::string& dir, const std::string& kind);

// The messages of type `msgType` in the engine's message log, each as its
// log line (a time stamp, then the message).
std::vector<std::string> engineMessages(const std::string& dir, std::string_view msgType);

}  // namespace fix::testing
