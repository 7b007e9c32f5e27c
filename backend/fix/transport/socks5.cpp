#include "fix/transport/socks5.h"
namespace fix {
Result<void> attemptSocks5(Stream&, const Socks5Target&, std::chrono::nanoseconds) {
  return fail("socks5: not built yet");
}
}  // namespace fix
