#include "fix/session/sequence_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

Result<int> replaceFileViaRename(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    fd_ = ::open(path_.c_str(), (mapping ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC, 0644);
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
  if (size == length_ && page_.mapped()) {
    // The common case: the numbers changed, not their width.
    std::memcpy(page_.data(), text, size);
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
