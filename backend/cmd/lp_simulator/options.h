// Command-line options of lp_simulator and their validation. Parsing is pure:
// it reports the first bad flag as a message and never exits or throws.
#pragma once

#include <string>
#include <vector>

namespace lpsim {

// A symbol the simulator quotes, and the mid its random walk starts from and
// stays around.
struct SymbolSpec {
  std::string name;
  double mid = 0;
};

struct Options {
  // Loopback unless told otherwise: the simulator accepts any Logon.
  std::string bind = "127.0.0.1";
  int port = 12336;  // 0: any free port, printed on standard output
  std::string dir = "./lp_simulator_data";
  std::string dictionary;  // empty: the one beside the program
  std::string senderCompID = "RUZU";
  std::vector<std::string> targets{"RUZU1", "RUZU2"};
  std::string password;             // empty: any password (or none) is accepted
  double rate = 4;                  // price moves (incremental refreshes) per second; 0 = none
  std::vector<SymbolSpec> symbols;  // defaults to every known pair
  int heartbeatCheck = 0;           // required HeartBtInt of a Logon; 0 = any
  int heartbeatInterval = 0;        // our HeartBtInt whatever the Logon asks; 0 = the Logon's
  bool resetOnLogon = false;
  // Read the store again at every Logon (QuickFIX's RefreshOnLogon), so
  // numbers edited in it while the simulator runs take effect.
  bool refreshOnLogon = false;
  // MsgTypes of which one bare message goes to each client after its
  // Logon: tests see how a client answers types it does not handle.
  std::vector<std::string> afterLogon;
  bool help = false;
};

// The pairs the simulator knows, with their usual mids.
const std::vector<SymbolSpec>& knownSymbols();

// Fills `out` from argv. Returns an empty text on success, else what was wrong.
std::string parseOptions(int argc, const char* const* argv, Options& out);

std::string usage();

// "A,B,C": a list the way the flags take it.
std::string joinList(const std::vector<std::string>& items);

}  // namespace lpsim
