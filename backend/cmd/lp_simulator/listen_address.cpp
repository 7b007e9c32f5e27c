#include "listen_address.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace lpsim {
namespace {

// The address as the network orders it; INADDR_ANY until it is set.
std::atomic<uint32_t> listenAddress{htonl(INADDR_ANY)};
std::atomic<int> lastPort{0};

using BindFn = int (*)(int, const sockaddr*, socklen_t);

BindFn realBind() {
  static const BindFn real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  return real;
}

}  // namespace

bool setListenAddress(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  listenAddress.store(parsed.s_addr);
  return true;
}

int boundPort() { return lastPort.load(); }

}  // namespace lpsim

// Every bind of the process: an IPv4 bind to every address (the acceptor's)
// is made to the listening address instead, and its port noted; any other
// goes through unchanged.
extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
  const lpsim::BindFn real = lpsim::realBind();
  if (real == nullptr) return -1;
  if (addr == nullptr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in)) {
    return real(fd, addr, len);
  }
  sockaddr_in in = *reinterpret_cast<const sockaddr_in*>(addr);
  if (in.sin_addr.s_addr != htonl(INADDR_ANY)) return real(fd, addr, len);
  in.sin_addr.s_addr = lpsim::listenAddress.load();
  const int bound = real(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  sockaddr_in got{};
  socklen_t gotLen = sizeof got;
  if (bound == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen) == 0) {
    lpsim::lastPort.store(ntohs(got.sin_port));
  }
  return bound;
}
