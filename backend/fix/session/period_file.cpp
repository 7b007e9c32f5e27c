/*
 * Keeps the instant a period began as one line of text, which save writes with formatInstant and
 * load reads back through parseInstant, and builds from that same text the name for the period's
 * history.
 */
#include "fix/session/period_file.h"

#include <unistd.h>

#include <filesystem>

#include "fix/base/fail.h"
#include "fix/base/text.h"
#include "fix/session/schedule.h"
#include "fix/session/sequence_file.h"

namespace fix {
namespace {

// "2027-01-04T22:00:00Z" as "20270104-22:00:00", which parseUTCTimestamp
// reads with every range check.
std::optional<Time> parseInstant(std::string_view text) {
  // The length is tested first, so the indexing and substr calls stay in bounds; digits are left
  // to parseUTCTimestamp.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[19] != 'Z') {
    return std::nullopt;
  }
  std::string fixTime;
  fixTime.append(text.substr(0, 4)).append(text.substr(5, 2)).append(text.substr(8, 2));
  fixTime.append("-").append(text.substr(11, 8));
  return parseUTCTimestamp(fixTime);
}

}  // namespace

PeriodFile::PeriodFile(const std::string& dir, const std::string& sessionID)
    : path_(joinPath(dir, sessionID + ".period")) {}

std::optional<Time> PeriodFile::load() const {
  const FirstLine first = readFirstLine(path_);
  if (!first.line) return std::nullopt;
  return parseInstant(*first.line);
}

Result<void> PeriodFile::save(Time began) {
  const Result<int> fd = replaceFileViaRename(path_, formatInstant(began) + "\n");
  // Only a successful replace yields a descriptor, which is ours to close.
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return {};
}

std::string historyKeptAs(const std::string& historyPath, Time began) {
  std::string stamp = formatInstant(began);  // 2027-01-04T22:00:00Z
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  const std::string base = historyPath + "." + stamp;
  std::error_code ec;
  std::string name = base;
  // With the base name and ".2" both taken, n reaches 3 and ".3" is returned; nothing is created
  // here.
  for (int n = 2; std::filesystem::exists(name, ec); ++n) name = base + "." + std::to_string(n);
  return name;
}

}  // namespace fix
