/*
 * Runs one HTTP exchange per connection on loopback, with a deadline fixed before the dial.
 * httpGet only formats a request for httpExchange, which gathers the raw bytes and cuts the status
 * and body out of them afterwards. A failure gives no separate error: the caller gets whatever
 * arrived, with status 0 when no status line did.
 */
#include "support/http_client.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include "fix/transport/tcp.h"

namespace fix::testing {

HttpAnswer httpExchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto conn = dialTCP("127.0.0.1", port, timeout);
  if (!conn) return answer;
  (*conn)->setDeadline(deadline);
  if (!(*conn)->write(request)) return answer;
  // Until the server closes, or the body its Content-Length announces is
  // complete (a server may keep the connection open for the next request).
  auto complete = [&] {
    const size_t end = answer.raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = answer.raw.substr(0, end);
    const size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return false;
    // 18 is the length of the search text: 2 for the line break and 16 for the header name, colon
    // and space. strtoull stops at the line's end.
    const size_t length = std::strtoull(head.c_str() + at + 18, nullptr, 10);
    return answer.raw.size() - end - 4 >= length;
  };
  std::array<char, 8192> buf;
  while (!complete()) {
    auto n = (*conn)->read(buf);
    if (!n || *n == 0) break;
    answer.raw.append(buf.data(), *n);
  }
  (*conn)->close();
  // "HTTP/1.1 200 OK\r\n..."
  if (answer.raw.starts_with("HTTP/1.") && answer.raw.size() >= 12) {
    // The version and the space after it take 9 characters, so the code sits at 9 to 11; hence the
    // minimum of 12 bytes.
    answer.status = std::atoi(answer.raw.substr(9, 3).c_str());
  }
  if (const size_t end = answer.raw.find("\r\n\r\n"); end != std::string::npos) {
    answer.body = answer.raw.substr(end + 4);
  }
  return answer;
}

HttpAnswer httpGet(int port, std::string_view target, std::chrono::milliseconds timeout) {
  return httpExchange(
      port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target),
      timeout);
}

std::string urlEncode(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values other than
  // EOF.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace fix::testing
