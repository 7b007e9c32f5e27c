#include "fix/transport/proxy.h"
namespace fix {
Result<std::shared_ptr<TcpStream>> dialViaHTTPProxy(const ProxyRoute&, const Timings&) {
  return fail("proxy: not built yet");
}
}  // namespace fix
