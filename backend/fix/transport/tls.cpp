#include "fix/transport/tls.h"
namespace fix {
Result<std::shared_ptr<Stream>> startTLS(std::shared_ptr<TcpStream>, const std::string&,
                                         std::chrono::nanoseconds) {
  return fail("tls: not built yet");
}
}  // namespace fix
