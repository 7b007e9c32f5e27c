// Loading a sessions file, whatever it holds: every input gives sessions or
// an error naming the file, never a crash, and what loads holds only IDs
// that can name a file and values without control bytes. Covers the TOML
// parser too, whose own checks on malformed input the loader turns off.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fix/config.h"

namespace {

bool hasControlByte(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  static const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sessions.toml";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < size;) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);

  // Every *_env names a variable that holds "secret".
  auto sessions = fix::loadSessionsFile(path, [](const char*) { return "secret"; });
  if (!sessions) {
    if (sessions.error().message().rfind(path, 0) != 0) std::abort();
    return 0;
  }
  for (const fix::SessionSettings& s : *sessions) {
    if (!fix::isValidSessionID(s.ID)) std::abort();
    for (const std::string* v :
         {&s.Name, &s.Host, &s.SenderCompID, &s.TargetCompID, &s.Username, &s.Password,
          &s.TradingAccount, &s.ProxyHost, &s.ProxyUsername, &s.ProxyPassword}) {
      if (hasControlByte(*v)) std::abort();
    }
    if (s.Port < 1 || s.Port > 65535) std::abort();
  }
  return 0;
}
