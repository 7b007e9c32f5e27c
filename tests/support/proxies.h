// Real proxy servers for transport tests, each a child process listening on
// a free port of 127.0.0.1. The constructor returns once the proxy accepts
// connections; the destructor stops it and removes its files. If the test
// process dies first, the kernel kills the child too.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace fix::testing {

// microsocks: SOCKS5 with username/password authentication.
class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& pass);
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// tinyproxy: HTTP CONNECT with Basic proxy authorization. CONNECT is allowed
// to the given ports only (every port when the list is empty). It does not
// answer a SOCKS5 greeting at all.
class Tinyproxy {
 public:
  Tinyproxy(const std::string& user, const std::string& pass, const std::vector<int>& connectPorts);
  ~Tinyproxy();
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace fix::testing
