#include "fix/session/message_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "fix/base/log.h"
#include "fix/base/system_error.h"
#include "fix/codec/byte_lanes.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"

namespace fix {
namespace {

constexpr std::string_view kShownSOH = "^A";
constexpr std::string_view kMask = "********";
// What follows the mask in a file copy: a value masked when it was written.
constexpr std::string_view kMaskedValue = "=********^A";
// How far the index follows a number that jumps away from the ones it
// holds; farther, it starts again from that number. Our own numbers go up
// by one.
constexpr int64_t kMaxJump = int64_t{1} << 20;
// A line longer than this is never read back (none of ours comes close).
constexpr size_t kMaxLine = (size_t{1} << 24) - 1;

// The file copy of the usual message, which holds no caret and no
// Password field: every SOH becomes "^A". Sixteen bytes are looked at
// (and copied) at a time, since fields are a few bytes long. False, with
// nothing appended, for a message that needs the careful copy below.
bool appendPlainFileCopy(std::string& out, std::string_view msg) {
  if (msg.find('^') != std::string_view::npos) return false;
  const size_t start = out.size();
  bool plain = true;
  // Each byte gives at most two, and a copy of sixteen may reach past the
  // last.
  out.resize_and_overwrite(start + 2 * msg.size() + 16, [&](char* buf, size_t) {
    char* o = buf + start;
    const char* p = msg.data();
    const char* const end = p + msg.size();
    bool fieldStart = true;
    while (p < end) {
      if (fieldStart && end - p >= 4 && std::memcmp(p, "554=", 4) == 0) {
        plain = false;
        return start;
      }
      fieldStart = false;
      if (end - p >= 16) {
        const ByteLanes lanes = loadLanes(p);
        std::memcpy(o, &lanes, sizeof lanes);
        const uint32_t sohs = laneBits(lanes == static_cast<unsigned char>(kSOH));
        if (sohs == 0) {
          o += 16;
          p += 16;
          continue;
        }
        const int k = std::countr_zero(sohs);
        o += k;
        p += k + 1;
      } else {
        const size_t run = findByte(std::string_view(p, static_cast<size_t>(end - p)), kSOH);
        std::memcpy(o, p, run);
        o += run;
        p += run;
        if (p == end) break;
        ++p;
      }
      *o++ = '^';
      *o++ = 'A';
      fieldStart = true;
    }
    return static_cast<size_t>(o - buf);
  });
  return plain;
}

// The length of "<tag>=" when a field of one of the secret tags starts at
// text's start, else 0.
size_t secretFieldPrefix(std::string_view text, std::span<const int> secret) {
  int tag = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tag);
  if (ec != std::errc() || end == text.data() + text.size() || *end != '=') return 0;
  if (std::find(secret.begin(), secret.end(), tag) == secret.end()) return 0;
  return static_cast<size_t>(end - text.data()) + 1;
}

// Appends the file copy of msg: Password (554) values and those of the
// secret tags masked, SOH as "^A". False when the copy does not give msg
// back: a value was masked, or a value holds "^A" itself.
bool appendFileCopy(std::string& out, std::string_view msg, std::span<const int> secret = {}) {
  if (secret.empty() && appendPlainFileCopy(out, msg)) return true;
  bool exact = true;
  size_t i = 0;
  while (i < msg.size()) {
    const bool fieldStart = i == 0 || msg[i - 1] == kSOH;
    const size_t prefix = !fieldStart ? 0
                          : msg.substr(i).starts_with("554=")
                              ? 4
                              : secretFieldPrefix(msg.substr(i), secret);
    if (prefix > 0) {
      out.append(msg.substr(i, prefix)).append(kMask);
      exact = false;
      i += prefix;
      while (i < msg.size() && msg[i] != kSOH) ++i;
      continue;
    }
    // Runs without SOH are copied whole.
    const size_t soh = msg.find(kSOH, i);
    const std::string_view run =
        msg.substr(i, soh == std::string_view::npos ? msg.size() - i : soh - i);
    if (run.find(kShownSOH) != std::string_view::npos) exact = false;
    out.append(run);
    i += run.size();
    if (i < msg.size()) {
      out.append(kShownSOH);
      ++i;
    }
  }
  return exact;
}

// "^A" back to SOH.
std::string fromFileCopy(std::string_view copy) {
  std::string out;
  out.reserve(copy.size());
  for (size_t at; (at = copy.find(kShownSOH)) != std::string_view::npos;) {
    out.append(copy.substr(0, at)).push_back(kSOH);
    copy.remove_prefix(at + kShownSOH.size());
  }
  out.append(copy);
  return out;
}

}  // namespace

// Why a stored copy is not whole, or null when it is: framed from
// BeginString to CheckSum, its BodyLength the body's length, its CheckSum
// right, ending in SOH, and carrying MsgSeqNum `seqNum`. The frame decides,
// not a line end, so a copy cut short and a copy glued to more text are
// both seen.
const char* notWholeBecause(std::string_view msg, int64_t seqNum) {
  if (!msg.starts_with("8=")) return "no BeginString";
  const size_t beginEnd = msg.find(kSOH);
  if (beginEnd == std::string_view::npos || !msg.substr(beginEnd + 1).starts_with("9=")) {
    return "no BodyLength";
  }
  const size_t lengthStart = beginEnd + 3;
  const size_t lengthEnd = msg.find(kSOH, lengthStart);
  if (lengthEnd == std::string_view::npos) return "no BodyLength";
  size_t length = 0;
  const auto [end, ec] = std::from_chars(msg.data() + lengthStart, msg.data() + lengthEnd, length);
  if (ec != std::errc() || end != msg.data() + lengthEnd || lengthEnd == lengthStart) {
    return "an unreadable BodyLength";
  }
  constexpr size_t kTrailer = 7;  // "10=nnn" and its SOH
  const size_t bodyStart = lengthEnd + 1;
  if (length > msg.size() || msg.size() - bodyStart != length + kTrailer) {
    return msg.size() - bodyStart < length + kTrailer ? "cut short" : "its BodyLength is wrong";
  }
  const std::string_view trailer = msg.substr(bodyStart + length);
  if (!trailer.starts_with("10=") || trailer.back() != kSOH ||
      msg[bodyStart + length - 1] != kSOH) {
    return "no CheckSum";
  }
  int sum = -1;
  const auto [sumEnd, sumEc] = std::from_chars(trailer.data() + 3, trailer.data() + 6, sum);
  if (sumEc != std::errc() || sumEnd != trailer.data() + 6 ||
      sum != calculateChecksum(msg.substr(0, bodyStart + length))) {
    return "a wrong CheckSum";
  }
  const std::string_view number = extractTag(msg.substr(0, bodyStart + length), tag::MsgSeqNum);
  int64_t n = 0;
  const auto [nEnd, nEc] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || nEc != std::errc() || nEnd != number.data() + number.size() ||
      n != seqNum) {
    return "another MsgSeqNum";
  }
  return nullptr;
}

namespace {

// The number of a history line ("<n>|..."), or 0.
int64_t lineNumber(std::string_view line, size_t* bar) {
  *bar = line.find('|');
  if (*bar == std::string_view::npos || *bar == 0) return 0;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + *bar, n);
  return ec == std::errc() && end == line.data() + *bar && n > 0 ? n : 0;
}

size_t cacheSlot(int64_t seqNum) {
  constexpr int64_t n = OutboundStore::kCachedMessages;
  return static_cast<size_t>((seqNum % n + n) % n);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // nothing written at all would loop for ever
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readAll(int fd, char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

// The file copy of a message: Password (554) values masked, SOH as "^A".
std::string maskedFileCopy(std::string_view msg, std::span<const int> secretTags) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 8);
  appendFileCopy(out, msg, secretTags);
  return out;
}

bool isSessionLevel(std::string_view msgType) {
  return msgType.size() == 1 &&
         std::string_view("A012345").find(msgType[0]) != std::string_view::npos;
}

OutboundStore::OutboundStore(const std::string& dir, const std::string& sessionID)
    : path_(joinPath(dir, sessionID + ".msgs")), sessionID_(sessionID) {}

OutboundStore::~OutboundStore() { closeFile(); }

void OutboundStore::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OutboundStore::Loaded OutboundStore::load() {
  closeFile();
  clear();
  Loaded loaded;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return loaded;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return loaded;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  auto takeLine = [&](std::string_view line, uint64_t offset) {
    size_t bar = 0;
    const int64_t seq = lineNumber(line, &bar);
    if (seq == 0) return;
    const std::string_view copy = line.substr(bar + 1, line.size() - bar - 2);
    const std::string msg = fromFileCopy(copy);
    // A masked copy (the Logon's password, a secret field; eight
    // asterisks read as masked too) has lost its CheckSum; only its trailer
    // can be seen, and it is gap-filled.
    const bool masked = copy.find(kMaskedValue) != std::string_view::npos;
    const bool whole = masked ? isCompleteMessage(msg) && msg.starts_with("8=")
                              : notWholeBecause(msg, seq) == nullptr;
    if (!whole) {
      // Its number was taken all the same, when the line is one of ours.
      if (copy.starts_with("8=")) loaded.highest = std::max(loaded.highest, seq);
      if (loaded.damaged++ == 0) loaded.firstDamaged = seq;
      return;
    }
    const std::string_view type = extractTag(msg, tag::MsgType);
    if (type == msgtype::Logon && containsTag(msg, tag::ResetSeqNumFlag, "Y")) {
      // A reset: the series before it is over.
      std::vector<Entry>().swap(index_);
      base_ = 0;
      loaded = Loaded{};
    }
    loaded.highest = std::max(loaded.highest, seq);
    const bool fits = line.size() <= kMaxLine && offset < (uint64_t{1} << (64 - kLengthBits));
    setEntry(seq,
             fits && !masked && !isSessionLevel(type) ? (offset << kLengthBits) | line.size() : 0);
  };
  std::string data;  // unread text, starting at offset `at`
  uint64_t at = 0;
  bool skipping = false;  // inside a line too long to keep
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      takeLine(std::string_view(data.data() + start, nl + 1 - start), at + start);
    }
    at += start;
    data.erase(0, start);
    if (data.size() > kMaxLine) {
      at += data.size();
      data.clear();
      skipping = true;
    }
  }
  ::close(fd);
  // A last line without its line end: a crash or a full disk cut it.
  if (!data.empty() && !skipping) takeLine(data + "\n", at);
  if (loaded.damaged > 0) {
    logf(
        "[FIX] Message history of {}: {} line(s) are not a whole message (the first of "
        "MsgSeqNum {}), cut by a crash or a full disk or changed by hand; they are set aside "
        "and a resend gap-fills their numbers",
        sessionID_, loaded.damaged, loaded.firstDamaged);
  }
  return loaded;
}

Result<void> OutboundStore::openForAppend() {
  const int fd = openMakingDirectory(path_, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open " + path_, errno, ErrnoStyle::kFile));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(systemError("stat " + path_, e, ErrnoStyle::kFile));
  }
  if (st.st_dev != dev_ || st.st_ino != ino_) {
    // Another file than the one the entries point into: its lines are gone.
    std::fill(index_.begin(), index_.end(), Entry{0});
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  fd_ = fd;
  end_ = static_cast<uint64_t>(st.st_size);
  recheck_.restart();
  char last = '\n';
  if (end_ > 0 && ::pread(fd_, &last, 1, static_cast<off_t>(end_ - 1)) == 1 && last != '\n') {
    // A torn line (a crash in the middle of a write) ends here, so that the
    // next one starts a line of its own.
    if (writeAll(fd_, "\n")) ++end_;
  }
  return {};
}

OutboundStore::Entry* OutboundStore::slot(int64_t seqNum) {
  if (index_.empty()) base_ = seqNum;
  if (seqNum < base_) {
    if (base_ - seqNum > kMaxJump) {
      index_.clear();
    } else {
      index_.insert(index_.begin(), static_cast<size_t>(base_ - seqNum), Entry{0});
    }
    base_ = seqNum;
  }
  auto i = static_cast<size_t>(seqNum - base_);
  if (i >= index_.size()) {
    if (i - index_.size() > static_cast<size_t>(kMaxJump)) {
      index_.clear();
      base_ = seqNum;
      i = 0;
    }
    index_.resize(i + 1, Entry{0});
  }
  return &index_[i];
}

void OutboundStore::setEntry(int64_t seqNum, Entry e) {
  if (e == 0 && (seqNum < base_ || seqNum - base_ >= static_cast<int64_t>(index_.size()))) return;
  *slot(seqNum) = e;
}

Result<void> OutboundStore::add(int64_t seqNum, std::string_view msg,
                                std::span<const int> secretTags) {
  const bool resendable = !isSessionLevel(extractTag(msg, tag::MsgType));
  if (fd_ >= 0 && recheck_.due()) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      closeFile();  // removed or moved away: the path gets a new file
    }
  }
  line_.clear();
  char number[24];
  line_.append(number, std::to_chars(number, number + sizeof number, seqNum).ptr);
  line_.push_back('|');
  const bool exact = appendFileCopy(line_, msg, secretTags);
  line_.push_back('\n');

  Result<void> written;
  if (fd_ < 0) written = openForAppend();
  const uint64_t offset = end_;
  if (written && !writeAll(fd_, line_)) {
    written = fail(systemError("write " + path_, errno, ErrnoStyle::kFile));
    closeFile();  // the reopen ends a partial line
  }
  if (written) end_ += line_.size();

  const bool onDisk =
      written && exact && line_.size() <= kMaxLine && offset < (uint64_t{1} << (64 - kLengthBits));
  setEntry(seqNum, resendable && onDisk ? (offset << kLengthBits) | line_.size() : 0);
  if (!whole_.empty()) whole_.erase(seqNum);
  if (!unsaved_.empty()) unsaved_.erase(seqNum);
  if (resendable && !written) {
    keepUnsaved(seqNum, msg);
  } else if (resendable && !onDisk) {
    whole_[seqNum] = std::string(msg);
  }
  const size_t c = cacheSlot(seqNum);
  if (resendable) {
    cachedSeq_[c] = seqNum;
    cached_[c].assign(msg);
  } else if (cachedSeq_[c] == seqNum) {
    cachedSeq_[c] = 0;
  }
  return written;
}

std::optional<std::string> OutboundStore::get(int64_t seqNum) {
  const size_t c = cacheSlot(seqNum);
  if (cachedSeq_[c] == seqNum) return cached_[c];
  if (auto it = whole_.find(seqNum); it != whole_.end()) return it->second;
  if (auto it = unsaved_.find(seqNum); it != unsaved_.end()) return it->second;
  if (seqNum < base_ || seqNum - base_ >= static_cast<int64_t>(index_.size())) return std::nullopt;
  if (fd_ < 0 && !openForAppend()) return std::nullopt;
  Entry& e = index_[static_cast<size_t>(seqNum - base_)];  // after a reopen, which may clear it
  if (e == 0) return std::nullopt;
  const char* why = nullptr;
  std::optional<std::string> msg = readBack(seqNum, e, &why);
  if (!msg && why != nullptr) {
    // Said once: the entry goes, and the number is gap-filled from now on.
    logf("[FIX] Stored copy of message {} of {} is not whole ({}); a gap fill stands in for it",
         seqNum, sessionID_, why);
    e = 0;
  }
  return msg;
}

std::optional<std::string> OutboundStore::readBack(int64_t seqNum, Entry e,
                                                   const char** why) const {
  const uint64_t offset = e >> kLengthBits;
  const size_t length = e & ((Entry{1} << kLengthBits) - 1);
  std::string line(length, '\0');
  if (!readAll(fd_, line.data(), length, static_cast<off_t>(offset))) return std::nullopt;
  size_t bar = 0;
  if (lineNumber(line, &bar) != seqNum || !line.ends_with('\n')) {
    *why = "its line was changed";
    return std::nullopt;
  }
  std::string msg = fromFileCopy(std::string_view(line).substr(bar + 1, line.size() - bar - 2));
  *why = notWholeBecause(msg, seqNum);
  if (*why != nullptr) return std::nullopt;
  return msg;
}

void OutboundStore::keepUnsaved(int64_t seqNum, std::string_view msg) {
  unsaved_.insert_or_assign(seqNum, std::string(msg));
  while (unsaved_.size() > unsavedLimit_) {
    const int64_t oldest = unsaved_.begin()->first;
    unsaved_.erase(unsaved_.begin());
    // Said at the first and at every thousandth: a full disk drops many.
    if (unsavedDropped_++ % 1000 == 0) {
      logf(
          "[FIX] Too many messages missing from the message history of {}: message {} is no "
          "longer kept for resending and a resend gap-fills it ({} dropped so far)",
          sessionID_, oldest, unsavedDropped_);
    }
  }
}

void OutboundStore::clear() {
  std::vector<Entry>().swap(index_);
  base_ = 0;
  std::unordered_map<int64_t, std::string>().swap(whole_);
  unsaved_.clear();
  cachedSeq_.fill(0);
}

Result<void> OutboundStore::rotate(const std::string& keptAs) {
  closeFile();
  clear();
  // link() refuses an existing name, so no earlier history is replaced.
  if (::link(path_.c_str(), keptAs.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(systemError("keep " + path_ + " as " + keptAs, errno, ErrnoStyle::kFile));
  }
  if (::unlink(path_.c_str()) != 0) {
    return fail(systemError("remove " + path_, errno, ErrnoStyle::kFile));
  }
  return {};
}

size_t OutboundStore::resendable() const {
  // A message held whole has no entry.
  return whole_.size() + unsaved_.size() +
         static_cast<size_t>(std::ranges::count_if(index_, [](Entry e) { return e != 0; }));
}

}  // namespace fix
