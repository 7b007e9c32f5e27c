// The outbound message store: every numbered message kept in memory for
// resending, and appended as one line to "<ID>.msgs" with the password
// masked and SOH shown as "^A".
#include "fix/session/message_store.h"

#include <fcntl.h>
#include <unistd.h>

#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {

// The file copy of a message: Password (554) values masked, SOH as "^A".
std::string maskedFileCopy(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 8);
  size_t i = 0;
  while (i < msg.size()) {
    const bool fieldStart = i == 0 || msg[i - 1] == kSOH;
    if (fieldStart && msg.substr(i).starts_with("554=")) {
      out.append("554=********");
      i += 4;
      while (i < msg.size() && msg[i] != kSOH) ++i;
      continue;
    }
    if (msg[i] == kSOH) {
      out.append("^A");
    } else {
      out.push_back(msg[i]);
    }
    ++i;
  }
  return out;
}

void GatewayImpl::storeMessage(LPSession& s, int64_t seqNum, const std::string& msg) {
  WriterLock lock(s.msgStoreMu);
  s.msgStore[seqNum] = msg;
  const std::string path = joinPath(s.storeDir, s.ID + ".msgs");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = fmt::format("{}|{}\n", seqNum, maskedFileCopy(msg));
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::optional<std::string> GatewayImpl::getStoredMessage(LPSession& s, int64_t seqNum) {
  ReaderLock lock(s.msgStoreMu);
  auto it = s.msgStore.find(seqNum);
  if (it == s.msgStore.end()) return std::nullopt;
  return it->second;
}

}  // namespace fix
