/*
 * Runs microsocks and tinyproxy as child processes on loopback, each with a user and password.
 * Both constructors go through startListening, which picks a port, gets the command line for it
 * and returns once a connection succeeds, so a constructed proxy is ready for use. Tinyproxy also
 * owns a temporary directory for its configuration and log.
 */
#include "support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

namespace fix::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts the program made by `argvFor(port)` on a free port and waits until
// it listens. A port taken in between makes the program exit; then another
// port is tried.
template <typename ArgvFor>
std::unique_ptr<ChildProcess> startListening(ArgvFor argvFor, int& port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    const std::vector<std::string> argv = argvFor(port);
    // The child lives for one attempt: when it exits or 5 s pass, the end of this iteration
    // destroys it before the next port is tried.
    auto child = std::make_unique<ChildProcess>(
        argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && child->running()) {
      if (acceptsConnections(port)) return child;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  throw std::runtime_error("proxy did not start listening");
}

std::string makeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "fix-proxy-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in templ itself.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

}  // namespace

Microsocks::Microsocks(const std::string& user, const std::string& pass) {
  child_ = startListening(
      [&](int port) {
        return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port),
                                        "-u",         user, "-P",        pass};
      },
      port_);
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& pass,
                     const std::vector<int>& connectPorts)
    : dir_(makeTempDir()) {
  const std::string config = dir_ + "/tinyproxy.conf";
  auto argvFor = [&](int port) {
    // Written anew for each attempt, as the port differs. The stream closes when the lambda
    // returns, so the file is complete before the program starts.
    std::ofstream out(config, std::ios::trunc);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
        << "LogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Info\n"
        << "BasicAuth " << user << " " << pass << "\n";
    for (int p : connectPorts) out << "ConnectPort " << p << "\n";
    // -d keeps tinyproxy in the foreground, so the process child_ watches and kills is the proxy
    // itself.
    return std::vector<std::string>{"tinyproxy", "-d", "-c", config};
  };
  try {
    child_ = startListening(argvFor, port_);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the directory is removed here.
    // Passing ec keeps a failed removal from replacing the original exception.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

Tinyproxy::~Tinyproxy() {
  // The proxy is stopped first, since it could still write its log into the directory being
  // removed.
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace fix::testing
