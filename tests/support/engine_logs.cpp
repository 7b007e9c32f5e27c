/*
 * Reads an engine's log directory back as text. engineMessages() takes the text from engineLog()
 * and keeps the lines whose tag 35 equals the type asked for, whichever side sent them.
 */
#include "support/engine_logs.h"

#include <filesystem>
#include <sstream>

#include "fix/codec/message.h"
#include "support/env.h"

namespace fix::testing {

std::string engineLog(const std::string& dir, const std::string& kind) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(kind) != std::string::npos && name.ends_with(".log")) {
      // An unreadable file counts as empty, but a missing directory makes the iterator throw.
      all += readFile(e.path().string()).value_or("");
    }
  }
  return all;
}

std::vector<std::string> engineMessages(const std::string& dir, std::string_view msgType) {
  std::vector<std::string> found;
  std::istringstream lines(engineLog(dir, "messages"));
  for (std::string line; std::getline(lines, line);) {
    if (extractTag(line, "35") == msgType) found.push_back(line);
  }
  return found;
}

}  // namespace fix::testing
