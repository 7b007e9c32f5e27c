// Sequence numbers: loading at construction, numbering of sent messages,
// saving after every change, and the reset at a logon with ResetSeqNumFlag.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fix/base/log.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// The first line of the file: nullopt when it cannot be opened, an empty
// optional string when there is no usable line.
struct FirstLine {
  bool opened = false;
  std::optional<std::string> line;
};

FirstLine readFirstLine(const std::string& path) {
  FirstLine result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  result.opened = true;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      data.clear();  // a read error counts as no line
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    const size_t nl = data.find('\n');
    if (nl != std::string::npos) {
      data.resize(nl + 1);
      break;
    }
    if (data.size() > kMaxLine) break;  // never read a huge file whole
  }
  ::close(fd);
  const size_t nl = data.find('\n');
  if (nl == std::string::npos) {
    if (data.empty() || data.size() > kMaxLine) return result;
  } else {
    data.resize(nl);
    if (data.size() > kMaxLine) return result;
  }
  if (!data.empty() && data.back() == '\r') data.pop_back();
  result.line = std::move(data);
  return result;
}

}  // namespace

void LPSession::loadSequenceNumbers() {
  WriterLock lock(mu);
  readSequenceFile();
  outbound.loadStore(OutSeqNum);
}

void LPSession::readSequenceFile() {
  const FirstLine first = readFirstLine(seqFile.path());
  if (!first.opened) {
    logf("[FIX] No stored sequence numbers for {}, starting fresh", ID);
    OutSeqNum = 0;
    InSeqNum = 0;
    InSeqNumHandedOver = 0;
    return;
  }
  if (!first.line) return;
  const std::string& line = *first.line;
  const size_t colon = line.find(':');
  if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos) return;
  OutSeqNum = parseInt64Clamped(std::string_view(line).substr(0, colon));
  InSeqNum = parseInt64Clamped(std::string_view(line).substr(colon + 1));
  InSeqNumHandedOver = InSeqNum;
  logf("[FIX] Loaded sequence numbers for {}: Out={}, In={}", ID, OutSeqNum, InSeqNum);
}

Result<void> LPSession::saveSequenceNumbers() {
  auto saved = seqFile.save(OutSeqNum, InSeqNumHandedOver);
  seqFileSaves.note(saved, ID);
  return saved;
}

int64_t LPSession::takeOutSeqNum() {
  WriterLock lock(mu);
  OutSeqNum = addSaturating(OutSeqNum, 1);
  (void)saveSequenceNumbers();
  return OutSeqNum;
}

OutboundNumbers::ResendTarget LPSession::resendTarget() {
  ReaderLock lock(mu);
  return ResendTarget{.conn = conn ? conn->sharedStream() : nullptr, .lastSent = OutSeqNum};
}

void LPSession::resetSequenceNumbers() {
  {
    WriterLock lock(mu);
    noteAbandoned();
    OutSeqNum = 0;
    InSeqNum = 0;
    InSeqNumHandedOver = 0;
    inbound.clear();
    (void)saveSequenceNumbers();
  }
  outbound.forgetStored();
  logf("[FIX] Reset sequence numbers for {}", ID);
}

}  // namespace fix
