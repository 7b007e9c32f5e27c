// The gateway shared by the fuzz targets that need one: built once, with its
// store directory in a fresh temporary directory (under $TMPDIR), so that
// the sequence files it writes touch nothing else. It starts no connection.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "fix/gateway.h"

namespace fuzz {

struct FuzzGateway {
  std::string storeDir;
  std::shared_ptr<fix::FIXGateway> gw;
};

inline FuzzGateway& fuzzGateway() {
  static FuzzGateway* g = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fix-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::setenv("FIX_STORE_DIR", tmpl.c_str(), 1);
    auto gw = std::make_shared<fix::FIXGateway>(fix::Timings::production());
    return new FuzzGateway{tmpl, std::move(gw)};
  }();
  return *g;
}

}  // namespace fuzz
