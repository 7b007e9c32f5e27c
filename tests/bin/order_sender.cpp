// A gateway process that sends orders until it is killed, for the tests
// that kill it at random moments: `order_sender <store dir> <port>`. One
// session, RUZU2, on 127.0.0.1:<port>; an order about every millisecond
// once logged in. Exits 2 when the session cannot connect (the error on
// standard error), 3 when the logon does not come within 10 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fix/gateway.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: order_sender <store dir> <port>\n");
    return 1;
  }
  fix::GatewayConfig config{.StoreDir = argv[1],
                            .Sessions = {fix::SessionSettings{.ID = "RUZU2",
                                                              .Name = "RUZU Market Data Feed",
                                                              .Host = "127.0.0.1",
                                                              .Port = std::atoi(argv[2]),
                                                              .SenderCompID = "RUZU2",
                                                              .TargetCompID = "RUZU",
                                                              .Username = "RUZU2",
                                                              .TradingAccount = "00000"}}};
  auto gw = fix::NewFIXGateway(config);
  if (!gw) {
    std::fprintf(stderr, "order_sender: %s\n", gw.error().message().c_str());
    return 1;
  }
  if (auto connected = (*gw)->Connect("RUZU2"); !connected) {
    std::fprintf(stderr, "order_sender: %s\n", connected.error().message().c_str());
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string status = fix::kDisconnected;
  while (status != fix::kLoggedIn && std::chrono::steady_clock::now() < deadline) {
    auto changed = (*gw)->WaitForStatusChange("RUZU2", status, deadline);
    if (!changed) return 3;
    status = *changed;
  }
  if (status != fix::kLoggedIn) return 3;
  std::fprintf(stderr, "order_sender: sending orders\n");
  for (;;) {
    (void)(*gw)->SendOrder(
        "RUZU2",
        fix::NewOrder{
            .side = fix::Side::kBuy, .Quantity = 1000, .Symbol = "EURUSD", .Price = 1.0851});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
