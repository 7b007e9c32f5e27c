// A program that uses the installed gateway library: builds a gateway with
// one session and prints every session's status. It never connects (the
// session's port is 1), so each status must still be DISCONNECTED.
//
//   consumer <store-dir>
#include <cstdio>
#include <string>

#include "fix/config.h"
#include "fix/gateway.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <store-dir>\n", argv[0]);
    return 2;
  }

  fix::GatewayConfig config;
  config.StoreDir = argv[1];
  fix::SessionSettings demo;
  demo.ID = "DEMO";
  demo.Host = "127.0.0.1";
  demo.Port = 1;
  demo.SenderCompID = "CLIENT";
  demo.TargetCompID = "DEMO_LP";
  config.Sessions.push_back(demo);

  auto gateway = fix::NewFIXGateway(config);
  if (!gateway) {
    std::fprintf(stderr, "NewFIXGateway failed: %s\n", gateway.error().message().c_str());
    return 1;
  }

  // A status map without DEMO is as wrong as a session that is not DISCONNECTED.
  const auto sessions = (*gateway)->GetDetailedStatus();
  bool ok = sessions.contains("DEMO");
  for (const auto& [id, info] : sessions) {
    std::printf("%s %s\n", id.c_str(), info.Status.c_str());
    if (info.Status != "DISCONNECTED") ok = false;
  }
  return ok ? 0 : 1;
}
