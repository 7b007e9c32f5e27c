// Reading a proxy's answer to HTTP CONNECT from a stream that delivers the
// input in pieces. Whatever arrives, the reader must take the header block
// and not one byte of what follows it, and accept the tunnel only on a
// complete block whose status code is 200.
#include <cstdint>
#include <cstdlib>

#include "fake_stream.h"
#include "fix/transport/proxy_response.h"

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FakeStream conn = fuzz::streamFromInput(data, size);
  const std::string_view input = conn.input();
  const auto resp = fix::readProxyResponse(conn);
  if (!resp) {
    if (conn.consumed() != input.size()) std::abort();  // gave up while bytes were there
    return 0;
  }
  const std::string& text = resp->text;
  if (conn.consumed() != text.size() || !input.starts_with(text)) std::abort();
  const size_t end = text.find(kHeaderEnd);
  if (resp->complete) {
    if (end == std::string::npos || end + kHeaderEnd.size() != text.size()) std::abort();
  } else {
    if (end != std::string::npos) std::abort();
    if (text.size() != fix::kMaxProxyResponse && conn.consumed() != input.size()) std::abort();
  }
  if (fix::tunnelAccepted(*resp) &&
      (!resp->complete || text.size() < 12 || text.substr(9, 3) != "200")) {
    std::abort();
  }
  return 0;
}
