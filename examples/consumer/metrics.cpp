// A program that serves the installed gateway's metrics (fix_metrics): builds
// a gateway with one session, serves /metrics on a free loopback port, scrapes
// it once itself and prints the session's status line. Exits 0 when the
// scrape shows the session DISCONNECTED.
//
//   consumer_metrics <store-dir>
#include "fix/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fix/config.h"
#include "fix/gateway.h"

namespace {

// One GET of /metrics on 127.0.0.1:port; the whole answer, or empty.
std::string scrape(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <store-dir>\n", argv[0]);
    return 2;
  }
  fix::GatewayConfig config;
  config.StoreDir = argv[1];
  config.Sessions.push_back(fix::SessionSettings{.ID = "DEMO",
                                                 .Host = "127.0.0.1",
                                                 .Port = 1,
                                                 .SenderCompID = "CLIENT",
                                                 .TargetCompID = "DEMO_LP"});
  auto gateway = fix::NewFIXGateway(config);
  if (!gateway) {
    std::fprintf(stderr, "NewFIXGateway failed: %s\n", gateway.error().message().c_str());
    return 1;
  }
  auto metrics = fix::ServeMetrics(*gateway, "127.0.0.1:0");
  if (!metrics) {
    std::fprintf(stderr, "ServeMetrics failed: %s\n", metrics.error().message().c_str());
    return 1;
  }
  const std::string answer = scrape((*metrics)->port());
  const std::string line = "fix_session_status{session=\"DEMO\",status=\"DISCONNECTED\"} 1";
  if (!answer.starts_with("HTTP/1.1 200") || answer.find(line) == std::string::npos) {
    std::fprintf(stderr, "the scrape did not show DEMO DISCONNECTED:\n%s\n", answer.c_str());
    return 1;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}
