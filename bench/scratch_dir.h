// The scratch directory of a benchmark run that starts a gateway.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace benchcorpus {

// A fresh directory "<prefix>.XXXXXX" under the current one, with this
// process's stderr sent to gateway.log in it, as a redirected stderr would
// take the gateway's log lines; none when either step fails.
inline std::optional<std::filesystem::path> scratchDirWithLog(const std::string& prefix) {
  std::string tmpl = prefix + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  std::filesystem::path dir = std::filesystem::absolute(tmpl);
  const int logFd =
      ::open((dir / "gateway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0 || ::dup2(logFd, STDERR_FILENO) < 0) return std::nullopt;
  ::close(logFd);
  return dir;
}

}  // namespace benchcorpus
