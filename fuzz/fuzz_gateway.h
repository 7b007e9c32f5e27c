// The gateway shared by the fuzz targets that need one: built once, with its
// store directory in a fresh temporary directory (under $TMPDIR), so that
// the sequence files it writes touch nothing else. It starts no connection.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "fix/gateway_impl.h"

namespace fuzz {

struct FuzzGateway {
  std::string storeDir;
  std::shared_ptr<fix::GatewayImpl> gw;
  fix::Batch direct{fix::Batch::kImmediate};
};

inline FuzzGateway& fuzzGateway() {
  static FuzzGateway* g = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fix-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fix::GatewayConfig config{.StoreDir = tmpl,
                              .Sessions = {fix::SessionSettings{.ID = "RUZU2",
                                                                .Name = "RUZU Market Data Feed",
                                                                .SenderCompID = "RUZU2",
                                                                .TargetCompID = "RUZU"}}};
    auto gw = fix::newGatewayImpl(config, fix::Timings::production());
    if (!gw) std::abort();
    return new FuzzGateway{tmpl, std::move(*gw)};
  }();
  return *g;
}

}  // namespace fuzz
