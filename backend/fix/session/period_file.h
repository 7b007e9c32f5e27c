// When a scheduled session's current period began, kept beside its sequence
// file as "<ID>.period": one line, "YYYY-MM-DDTHH:MM:SSZ". Compared at each
// logon with the period the clock is in, so a process that was down across
// a boundary resets the numbers too. Written through a temporary file and a
// rename, so it never holds a torn line.
#pragma once

#include <optional>
#include <string>

#include "fix/base/clock.h"
#include "fix/base/error.h"

namespace fix {

class PeriodFile {
 public:
  PeriodFile(const std::string& dir, const std::string& sessionID);

  const std::string& path() const { return path_; }
  // The period saved; none when there is no file or its line is not an
  // instant.
  std::optional<Time> load() const;
  Result<void> save(Time began);

 private:
  std::string path_;
};

// Where the history of the period that began at `began` is kept once a new
// period starts: "<history>.<YYYYMMDDTHHMMSSZ>", with ".2", ".3" ... added
// when that name is taken, so no kept history is ever replaced.
std::string historyKeptAs(const std::string& historyPath, Time began);

}  // namespace fix
