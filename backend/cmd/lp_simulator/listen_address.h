// The address lp_simulator's acceptor listens on, and the port it got.
// QuickFIX 1.15's acceptor binds its port on every address and has no
// setting for another: the bind() of this program (listen_address.cpp),
// which the library calls instead of the C library's, binds that socket to
// the address set here and notes the port the system gave it.
#pragma once

#include <string>

namespace lpsim {

// Takes an IPv4 address in dotted form; false for anything else.
bool setListenAddress(const std::string& address);

// The port of the last socket bound in the acceptor's place; 0 before.
int boundPort();

}  // namespace lpsim
