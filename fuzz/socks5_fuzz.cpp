// The SOCKS5 handshake against a proxy whose replies are the input,
// delivered in pieces. On success the requests sent must be exactly the
// handshake's, the deadline must be cleared, and the reader must have taken
// the replies and not one byte of what follows them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fake_stream.h"
#include "fix/transport/socks5.h"

namespace {

// The replies' length as the input announces it: method selection (2),
// authentication (2), then the connect reply's head (4) and its bound
// address and port, by address type.
size_t repliesLength(std::string_view in) {
  if (in.size() < 8) return 0;
  switch (static_cast<uint8_t>(in[7])) {
    case 0x01:
      return 8 + 4 + 2;
    case 0x04:
      return 8 + 16 + 2;
    case 0x03:
      return in.size() < 9 ? 0 : 8 + 1 + static_cast<uint8_t>(in[8]) + 2;
    default:
      return 0;
  }
}

// 192.0.2.10 port 443: the greeting, user/pass authentication, CONNECT.
const std::string kExpectedRequests = std::string("\x05\x01\x02", 3) +
                                      std::string("\x01\x04user\x04pass", 11) +
                                      std::string("\x05\x01\x00\x01\xc0\x00\x02\x0a\x01\xbb", 10);

void runOnce(const uint8_t* data, size_t size, const std::string& host) {
  fuzz::FakeStream conn = fuzz::streamFromInput(data, size);
  const fix::Socks5Target target{host, 443, "user", "pass"};
  const auto r = fix::attemptSocks5(conn, target, std::chrono::seconds(5));
  if (!r) return;
  if (conn.written() != kExpectedRequests) std::abort();
  if (conn.hasDeadline()) std::abort();
  if (conn.consumed() != repliesLength(conn.input())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runOnce(data, size, "192.0.2.10");
  runOnce(data, size, "::ffff:192.0.2.10");
  runOnce(data, size, "fix.example.com");  // refused after authentication
  return 0;
}
