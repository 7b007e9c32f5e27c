// The outbound message store: every numbered message appended as one line
// to "<ID>.msgs" with the password masked and SOH shown as "^A", and the
// application messages among them kept in memory for resending. Session
// messages stay out of memory: they are never resent, and a session that
// answers TestRequests or sends Heartbeats for days would otherwise grow
// without bound.
#include "fix/session/message_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fix/base/system_error.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// Appends the line to the file, creating it when missing.
Result<void> appendLine(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open " + path, errno, ErrnoStyle::kFile));
  Result<void> result;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // nothing written at all would loop for ever
      result = fail(systemError("write " + path, n < 0 ? errno : EIO, ErrnoStyle::kFile));
      break;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace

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

bool isSessionLevel(std::string_view msgType) {
  return msgType.size() == 1 &&
         std::string_view("A012345").find(msgType[0]) != std::string_view::npos;
}

void GatewayImpl::storeMessage(LPSession& s, int64_t seqNum, const std::string& msg) {
  const bool resendable = !isSessionLevel(extractTag(msg, tag::MsgType));
  WriterLock lock(s.msgStoreMu);
  if (resendable) {
    s.msgStore[seqNum] = msg;
  } else {
    s.msgStore.erase(seqNum);  // a number holds only its latest message
  }
  const std::string line = fmt::format("{}|{}\n", seqNum, maskedFileCopy(msg));
  s.msgStoreWrites.note(appendLine(joinPath(s.storeDir, s.ID + ".msgs"), line), s.ID);
}

std::optional<std::string> GatewayImpl::getStoredMessage(LPSession& s, int64_t seqNum) {
  ReaderLock lock(s.msgStoreMu);
  auto it = s.msgStore.find(seqNum);
  if (it == s.msgStore.end()) return std::nullopt;
  return it->second;
}

}  // namespace fix
