#include "fix/transport/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace fix {
namespace {

constexpr char kVersion = 0x05;
constexpr char kMethodUserPass = 0x02;
constexpr char kAuthVersion = 0x01;
constexpr char kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;
constexpr size_t kMaxCredential = 255;  // RFC 1929 length fields are one byte

// Reads exactly buf.size() bytes: a reply may arrive in pieces, and whatever
// of it stayed unread would sit in front of the counterparty's first bytes.
Result<void> readFull(Stream& conn, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.read(buf.subspan(got));
    if (!n) return fail(n.error());
    got += *n;
  }
  return {};
}

// "[5 255]": the bytes as decimal numbers inside square brackets.
std::string bytesText(std::span<const char> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return out + "]";
}

// The four bytes of a dotted-decimal IPv4 address or of an IPv4-mapped IPv6
// address; nothing for host names and other IPv6 addresses.
std::optional<std::array<char, 4>> parseIPv4(const std::string& host) {
  std::array<char, 4> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(out.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(out.data(), &v6.s6_addr[12], 4);
    return out;
  }
  return std::nullopt;
}

// The bytes that follow the reply's first four (version, reply code,
// reserved, address type): the bound address and the port.
Result<size_t> boundAddressLength(Stream& conn, uint8_t atyp) {
  switch (atyp) {
    case kAtypIPv4:
      return 4 + 2;
    case kAtypIPv6:
      return 16 + 2;
    case kAtypDomain: {
      char len = 0;
      if (auto r = readFull(conn, {&len, 1}); !r) return fail(r.error());
      return static_cast<uint8_t>(len) + size_t{2};
    }
    default:
      return fail("unsupported address type {}", atyp);
  }
}

// Reads the whole connect reply. The reply code is judged as soon as it has
// arrived, so a proxy that sends only a short failure reply is still
// reported as a rejection.
Result<void> readConnectReply(Stream& conn) {
  std::array<char, 4> head{};
  if (auto r = readFull(conn, std::span(head).first(2)); !r) {
    return fail(r.error().wrap("socks5 connect response failed: {}"));
  }
  if (head[1] != 0x00) return fail("socks5 connect rejected: status {}", uint8_t(head[1]));
  if (auto r = readFull(conn, std::span(head).subspan(2)); !r) {
    return fail(r.error().wrap("socks5 connect response failed: {}"));
  }
  auto rest = boundAddressLength(conn, static_cast<uint8_t>(head[3]));
  if (!rest) return fail(rest.error().wrap("socks5 connect response failed: {}"));
  std::array<char, 255 + 2> bound{};
  if (auto r = readFull(conn, std::span(bound).first(*rest)); !r) {
    return fail(r.error().wrap("socks5 connect response failed: {}"));
  }
  return {};
}

}  // namespace

Result<void> attemptSocks5(Stream& conn, const Socks5Target& target,
                           std::chrono::nanoseconds timeout) {
  // Checked before anything is sent: a longer name would not fit its length
  // byte and would be cut or wrap around on the wire.
  if (target.username.size() > kMaxCredential || target.password.size() > kMaxCredential) {
    return fail("socks5 credentials too long");
  }
  conn.setDeadline(deadlineIn(timeout));

  if (auto w = conn.write(std::string_view("\x05\x01\x02", 3)); !w) {
    return fail(w.error().wrap("socks5 greeting failed: {}"));
  }
  std::array<char, 2> method{};
  if (auto r = readFull(conn, method); !r) {
    return fail(r.error().wrap("socks5 auth selection read failed: {}"));
  }
  if (method[0] != kVersion || method[1] != kMethodUserPass) {
    return fail("socks5 auth method not supported: {}", bytesText(method));
  }

  std::string authReq;
  authReq += kAuthVersion;
  authReq += static_cast<char>(target.username.size());
  authReq += target.username;
  authReq += static_cast<char>(target.password.size());
  authReq += target.password;
  if (auto w = conn.write(authReq); !w) return fail(w.error().wrap("socks5 auth send failed: {}"));
  std::array<char, 2> authResp{};
  if (auto r = readFull(conn, authResp); !r) {
    return fail(r.error().wrap("socks5 auth response failed: {}"));
  }
  if (authResp[1] != 0x00) return fail("socks5 auth rejected: status {}", uint8_t(authResp[1]));

  auto ip = parseIPv4(target.host);
  if (!ip) return fail("invalid IPv4 address: {}", target.host);
  const auto port = static_cast<uint16_t>(target.port);
  std::string connectReq = {kVersion, kCmdConnect, 0x00, static_cast<char>(kAtypIPv4)};
  connectReq.append(ip->data(), ip->size());
  connectReq += static_cast<char>(port >> 8);
  connectReq += static_cast<char>(port & 0xff);
  if (auto w = conn.write(connectReq); !w) {
    return fail(w.error().wrap("socks5 connect send failed: {}"));
  }
  if (auto r = readConnectReply(conn); !r) return r;

  conn.setDeadline(std::nullopt);
  return {};
}

}  // namespace fix
