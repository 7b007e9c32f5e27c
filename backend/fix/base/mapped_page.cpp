#include "fix/base/mapped_page.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

namespace fix {
namespace {

// One slot per page mapped at once (one per session's sequence file). The
// handler reads it without a lock; owners claim and free slots by CAS.
constexpr size_t kSlots = 256;
std::array<std::atomic<uintptr_t>, kSlots> pages{};
std::array<std::atomic<bool>, kSlots> lostPages{};

struct sigaction previousAction {};

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Straight to the kernel: sanitizer runtimes wrap mmap() and must not run
// inside a signal handler.
bool anonymousOver(uintptr_t page) {
  const long r = ::syscall(SYS_mmap, page, pageSize(), PROT_READ | PROT_WRITE,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return r == static_cast<long>(page);
}

void onBusError(int sig, siginfo_t* info, void* context) {
  const bool fault = info != nullptr && info->si_code > 0;  // not a signal sent
  if (fault) {
    const uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(pageSize() - 1);
    for (size_t i = 0; i < kSlots; ++i) {
      if (pages[i].load(std::memory_order_acquire) == page && anonymousOver(page)) {
        lostPages[i].store(true, std::memory_order_release);
        return;  // the store runs again, into the anonymous page
      }
    }
  }
  // Not ours: what would have happened without this handler.
  if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
    previousAction.sa_sigaction(sig, info, context);
  } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(sig);
  } else if (fault || previousAction.sa_handler == SIG_DFL) {
    // Blocked while this handler runs: delivered, with the default action,
    // as it returns. A fault cannot be ignored, so SIG_IGN ends up here too.
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
  }  // else a signal sent while SIGBUS was ignored: ignored still
}

}  // namespace

bool MappedPage::installHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previousAction) == 0;
  }();
  return installed;
}

bool MappedPage::map(int fd) {
  unmap();
  if (!installHandler()) return false;
  int slot = -1;
  for (size_t i = 0; i < kSlots && slot < 0; ++i) {
    uintptr_t free = 0;
    // Claimed with a placeholder until the page's address is known.
    if (pages[i].compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
      slot = static_cast<int>(i);
    }
  }
  if (slot < 0) return false;
  void* p = ::mmap(nullptr, pageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    pages[static_cast<size_t>(slot)].store(0, std::memory_order_release);
    return false;
  }
  lostPages[static_cast<size_t>(slot)].store(false, std::memory_order_relaxed);
  pages[static_cast<size_t>(slot)].store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
  data_ = static_cast<char*>(p);
  slot_ = slot;
  return true;
}

void MappedPage::unmap() {
  if (data_ == nullptr) return;
  pages[static_cast<size_t>(slot_)].store(0, std::memory_order_release);
  ::munmap(data_, pageSize());
  data_ = nullptr;
  slot_ = -1;
}

namespace {

// How many bytes one store instruction can write on this machine.
size_t widestStore() {
#if defined(__x86_64__)
  static const size_t widest = __builtin_cpu_supports("avx") ? 32 : 16;
  return widest;
#elif defined(__aarch64__)
  return 16;
#else
  return 8;
#endif
}

// The width-byte block at `from` stored to `to` by one instruction; the
// compiler may not split an asm statement's store, as it may a memcpy's.
void storeBlock(char* to, const char* from, size_t width) {
#if defined(__x86_64__)
  if (width == 32) {
    asm volatile("vmovdqu (%1), %%ymm0\n\tvmovdqu %%ymm0, (%0)\n\tvzeroupper"
                 :
                 : "r"(to), "r"(from)
                 : "xmm0", "memory");
  } else {
    asm volatile("movdqu (%1), %%xmm0\n\tmovdqu %%xmm0, (%0)"
                 :
                 : "r"(to), "r"(from)
                 : "xmm0", "memory");
  }
#elif defined(__aarch64__)
  (void)width;
  asm volatile("ldp x9, x10, [%1]\n\tstp x9, x10, [%0]"
               :
               : "r"(to), "r"(from)
               : "x9", "x10", "memory");
#else
  (void)width;
  uint64_t block;
  __builtin_memcpy(&block, from, sizeof block);
  *reinterpret_cast<volatile uint64_t*>(to) = block;
#endif
}

}  // namespace

bool MappedPage::storeWhole(const char* text, size_t size) {
  const size_t widest = widestStore();
  if (data_ == nullptr || size > widest) return false;
  const size_t width = size <= 16 && widest >= 16 ? std::min<size_t>(16, widest) : widest;
  alignas(32) char block[32];
  // The bytes after the text as they are, so the store changes only the text.
  __builtin_memcpy(block, data_, width);
  __builtin_memcpy(block, text, size);
  storeBlock(data_, block, width);
  return true;
}

bool MappedPage::lost() const {
  return data_ != nullptr && lostPages[static_cast<size_t>(slot_)].load(std::memory_order_acquire);
}

}  // namespace fix
