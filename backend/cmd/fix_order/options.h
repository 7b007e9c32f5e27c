// fix_order's command line: the order it asks for, read and checked in full
// before anything is built or connected, and the help text. Plain values.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "fix/base/error.h"
#include "fix/orders.h"

namespace fix {

struct OrderCommand {
  std::string session = "RUZU1";
  NewOrder order;
  // The whole run, connect included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::string timeoutText = "30";  // as given, for messages
};

// What the command line asks for: the help text, or an order.
struct CommandLine {
  bool help = false;
  OrderCommand command;
};

// Reads the arguments (argv without the program name). Fails with one line
// saying what is wrong: an unknown option, a missing value, a side, type,
// time in force, quantity, price, expiry or time-out that is not one, a
// text holding a control byte or '=', or an order the gateway would refuse
// (checkOrder: a stop without --stop-px, a MaxFloor above the quantity).
Result<CommandLine> parseOrderArgs(std::span<const char* const> args);

// The --help text.
std::string orderUsage();

}  // namespace fix
