#include "fix/session/sequence_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "fix/base/system_error.h"

namespace fix {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool writeFully(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

FirstLine readFirstLine(const std::string& path) {
  FirstLine result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  result.opened = true;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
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

namespace {

// A number of the file: decimal digits only, within the 64-bit range.
std::optional<int64_t> storedNumber(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

StoredNumbers readStoredNumbers(const std::string& path) {
  StoredNumbers stored;
  const FirstLine first = readFirstLine(path);
  auto damaged = [&](std::string problem) {
    stored.state = StoredNumbers::State::kDamaged;
    stored.problem = std::move(problem);
    return stored;
  };
  if (!first.opened) {
    // No file, or no store directory for one to be in.
    if (first.error == ENOENT || first.error == ENOTDIR) return stored;
    return damaged(fmt::format("it cannot be opened: {}", std::strerror(first.error)));
  }
  if (first.error != 0) {
    return damaged(fmt::format("it cannot be read: {}", std::strerror(first.error)));
  }
  if (!first.line || first.line->empty()) return damaged("it holds no numbers");
  const std::string_view line = *first.line;
  const size_t colon = line.find(':');
  const auto out =
      colon == std::string_view::npos ? std::nullopt : storedNumber(line.substr(0, colon));
  const auto in =
      colon == std::string_view::npos ? std::nullopt : storedNumber(line.substr(colon + 1));
  if (!out || !in) return damaged("it does not hold two numbers \"<out>:<in>\"");
  stored.state = StoredNumbers::State::kRead;
  stored.out = *out;
  stored.in = *in;
  return stored;
}

StartNumbers chooseStartNumbers(std::string_view sessionID, const std::string& path,
                                const StoredNumbers& stored, int64_t historyHighest,
                                bool resetsAtLogon) {
  StartNumbers start;
  const int64_t history = std::max<int64_t>(historyHighest, 0);
  switch (stored.state) {
    case StoredNumbers::State::kMissing:
      start.out = history;
      if (history == 0) {
        start.lines.push_back(
            fmt::format("[FIX] No stored sequence numbers for {}, starting fresh", sessionID));
      } else {
        start.lines.push_back(
            fmt::format("[FIX] No stored sequence numbers for {}, but its message history reaches "
                        "MsgSeqNum {}: taking Out={}, In=0",
                        sessionID, history, history));
      }
      return start;
    case StoredNumbers::State::kRead:
      start.out = std::max(stored.out, history);
      start.in = stored.in;
      start.lines.push_back(fmt::format("[FIX] Loaded sequence numbers for {}: Out={}, In={}",
                                        sessionID, stored.out, stored.in));
      if (history != stored.out) {
        start.lines.push_back(fmt::format(
            "[FIX] Sequence numbers of {} disagree: {} says Out={}, the message history {}; "
            "taking Out={}",
            sessionID, path, stored.out,
            history == 0 ? std::string("holds none") : fmt::format("reaches MsgSeqNum {}", history),
            start.out));
      }
      return start;
    case StoredNumbers::State::kDamaged:
      break;
  }
  if (history > 0) {
    start.out = history;
    start.lines.push_back(fmt::format(
        "[FIX] Stored sequence numbers of {} cannot be used: {} ({}); the message history "
        "reaches MsgSeqNum {}: taking Out={}, In=0, so the counterparty's messages are asked "
        "for again",
        sessionID, path, stored.problem, history, history));
    return start;
  }
  if (resetsAtLogon) {
    start.lines.push_back(fmt::format(
        "[FIX] Stored sequence numbers of {} cannot be used: {} ({}); the logon resets them",
        sessionID, path, stored.problem));
    return start;
  }
  start.refusal = fmt::format(
      "stored sequence numbers of {} cannot be used: {} ({}) and the message history holds "
      "none; to recover, log on with a reset (reset_seq_num, FIX_RESET_SEQ=true) or write the "
      "numbers agreed with the counterparty into the file as \"<out>:<in>\"",
      sessionID, path, stored.problem);
  start.lines.push_back("[FIX] Cannot log on: " + start.refusal);
  return start;
}

FileStamp fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{.exists = true,
                   .dev = st.st_dev,
                   .ino = st.st_ino,
                   .size = st.st_size,
                   .modifiedNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

int openMakingDirectory(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd >= 0 || errno != ENOENT) return fd;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) return fd;
  // 0755 at most: no one else may write to the store.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    errno = ENOENT;  // the file's own error: its directory is missing
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

Result<int> replaceFileViaRename(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = openMakingDirectory(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open " + tmp, errno, ErrnoStyle::kFile));
  if (!writeFully(fd, text.data(), text.size(), 0) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = systemError("replace " + path, errno, ErrnoStyle::kFile);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return fd;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // Joined as text: path's operator/ would let a name with a leading '/'
  // replace dir.
  const std::filesystem::path joined(dir.empty() ? name : dir + "/" + name);
  std::string out = joined.lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/b/.." gives "a/") and
  // leaves a path of separators alone ("//").
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

SequenceFile::SequenceFile(const std::string& dir, const std::string& sessionID, Saves saves)
    : path_(joinPath(dir, sessionID + ".seqnums")), saves_(saves) {
  // Now rather than at the first save, so that a handler the program sets
  // after building its gateway takes the faults over.
  if (saves_ == Saves::kMappedPage) (void)MappedPage::installHandler();
}

SequenceFile::~SequenceFile() { closeFile(); }

Result<void> SequenceFile::save(int64_t outSeqNum, int64_t inSeqNum) {
  char text[48];  // two numbers of 20 characters at most, and the colon
  char* end = std::to_chars(text, text + 24, outSeqNum).ptr;
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text, inSeqNum).ptr;
  const size_t size = static_cast<size_t>(end - text);
  if (fd_ >= 0 && recheck_.due() && !stillOurs()) {
    // The file (or its directory) was removed or replaced behind us, or
    // written by someone else: start again from a fresh open.
    closeFile();
  }
  if (fd_ < 0) {
    const bool mapping = saves_ == Saves::kMappedPage;
    // Read access too, for the mapping; a file we may only write is
    // written through the descriptor.
    fd_ = openMakingDirectory(path_, (mapping ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == EACCES && mapping) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(systemError("open " + path_, errno, ErrnoStyle::kFile));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int e = errno;
      closeFile();
      return fail(systemError("stat " + path_, e, ErrnoStyle::kFile));
    }
    length_ = static_cast<size_t>(st.st_size);
    recheck_.restart();
  }
  // The common case: the numbers changed, not their width. One store, so a
  // process killed during the save leaves the old numbers or the new ones,
  // never a mixture; a text too wide for one store is written.
  if (size == length_ && page_.mapped() && page_.storeWhole(text, size)) {
    if (!page_.lost()) return {};
    closeFile();  // the page was cut from the file under us: write it again
    return save(outSeqNum, inSeqNum);
  }
  if (size < length_) return replaceViaRename(std::string(text, size));
  if (!writeFully(fd_, text, size, 0)) {
    Error e = systemError("write " + path_, errno, ErrnoStyle::kFile);
    // The file may now hold a partial write; start over from a fresh open.
    closeFile();
    return fail(e);
  }
  length_ = size;
  mapOnce();
  return {};
}

void SequenceFile::mapOnce() {
  // A refusal (a file we may only write, too many pages mapped) holds for
  // the descriptor: asking again at every save would cost a system call.
  if (saves_ != Saves::kMappedPage || mapTried_ || length_ == 0) return;
  mapTried_ = true;
  page_.map(fd_);
}

bool SequenceFile::stillOurs() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink > 0 && static_cast<size_t>(st.st_size) == length_;
}

void SequenceFile::closeFile() {
  page_.unmap();
  mapTried_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The coarse monotonic clock: read from memory the kernel updates at every
// tick, without reading the CPU's counter, which costs several times more.
// A check that comes due up to two ticks early does no harm.
std::chrono::nanoseconds coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds coarseTick() {
  static const std::chrono::nanoseconds tick = [] {
    timespec ts{};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }();
  return tick;
}

}  // namespace

bool RecheckPacer::due() {
  if (interval_ <= coarseTick()) return true;
  const auto now = coarseNow();
  if (now - last_ < interval_ - coarseTick()) return false;
  last_ = now;
  return true;
}

void RecheckPacer::restart() { last_ = coarseNow(); }

Result<void> SequenceFile::replaceViaRename(const std::string& text) {
  const Result<int> fd = replaceFileViaRename(path_, text);
  if (!fd) return fail(fd.error());
  closeFile();
  fd_ = *fd;  // the renamed file is the one to rewrite from now on
  length_ = text.size();
  recheck_.restart();
  mapOnce();
  return {};
}

}  // namespace fix
