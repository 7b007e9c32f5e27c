// lp_simulator: a local FIX 4.4 liquidity provider to run the gateway against.
// QuickFIX does the session layer; LpApplication does the market data and,
// with its MatchingEngine, the trading.

#include <pthread.h>
#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketAcceptor.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "dictionary.h"
#include "listen_address.h"
#include "lp_application.h"
#include "lp_log.h"
#include "options.h"
#include "price_feed.h"

namespace {

using lpsim::Options;

// Our own dictionary gives QuickFIX every message's fields and groups; a field
// not listed for its message is refused, a user-defined one (5000 and up) is
// not. Order answers are stored for resending; quotes are not (see toApp).
FIX::SessionSettings buildSettings(const Options& o, const std::string& dictionary) {
  FIX::Dictionary defaults;
  defaults.setString(FIX::CONNECTION_TYPE, "acceptor");
  defaults.setInt(FIX::SOCKET_ACCEPT_PORT, o.port);
  defaults.setBool(FIX::SOCKET_REUSE_ADDRESS, true);
  defaults.setBool(FIX::SOCKET_NODELAY, true);
  defaults.setString(FIX::FILE_STORE_PATH, o.dir);
  defaults.setString(FIX::FILE_LOG_PATH, o.dir);
  // Equal start and end times give a session that is open round the clock, with a new session day
  // beginning at midnight UTC.
  defaults.setString(FIX::START_TIME, "00:00:00");
  defaults.setString(FIX::END_TIME, "00:00:00");
  defaults.setBool(FIX::USE_DATA_DICTIONARY, true);
  defaults.setString(FIX::DATA_DICTIONARY, dictionary);
  defaults.setBool(FIX::VALIDATE_USER_DEFINED_FIELDS, false);
  defaults.setBool(FIX::VALIDATE_FIELDS_OUT_OF_ORDER, true);
  // With this check off, a field sent without a value ("58=") is not refused for being empty, so
  // the application can meet empty texts.
  defaults.setBool(FIX::VALIDATE_FIELDS_HAVE_VALUES, false);
  defaults.setBool(FIX::ALLOW_UNKNOWN_MSG_FIELDS, false);
  // A counterparty whose SendingTime is far from this machine's clock is still accepted.
  defaults.setBool(FIX::CHECK_LATENCY, false);
  defaults.setBool(FIX::RESET_ON_LOGON, o.resetOnLogon);
  defaults.setBool(FIX::REFRESH_ON_LOGON, o.refreshOnLogon);
  defaults.setBool(FIX::PERSIST_MESSAGES, true);

  FIX::SessionSettings settings;
  settings.set(defaults);
  // Each session's dictionary is empty because QuickFIX merges the defaults into it. A target
  // listed twice would make set throw ConfigError, which main reports as a failed start.
  for (const std::string& target : o.targets) {
    FIX::SessionID id(FIX::BeginString_FIX44, o.senderCompID, target);
    settings.set(id, FIX::Dictionary());
  }
  return settings;
}

// Creates the path one level at a time: "/a//b" makes "/a/" and then "/a/b/", the empty part being
// skipped. An empty path creates nothing and fails at the stat below. On failure err begins with
// the path concerned.
bool makeDirs(const std::string& path, std::string& err) {
  std::string partial;
  std::istringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    // EEXIST only says that the name is taken, perhaps by a plain file, so the finished path is
    // checked again after the loop.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      err = partial + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = path + ": not a directory";
    return false;
  }
  return true;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failed start, and 0 the help text or a stop by
// signal.
int main(int argc, char** argv) {
  Options options;
  std::string err = lpsim::parseOptions(argc, argv, options);
  if (!err.empty()) {
    std::cerr << "lp_simulator: " << err << "\nRun lp_simulator --help for the flags.\n";
    return 2;
  }
  if (options.help) {
    std::cout << lpsim::usage();
    return 0;
  }
  const std::string dictionary = lpsim::findDictionary(options.dictionary, err);
  if (dictionary.empty()) {
    std::cerr << "lp_simulator: cannot read the data dictionary " << err << "\n";
    return 1;
  }
  // The replaced bind() reads this address when the acceptor opens its socket, so it has to be set
  // before acceptor.start().
  if (!lpsim::setListenAddress(options.bind)) {
    std::cerr << "lp_simulator: cannot listen on " << options.bind << "\n";
    return 1;
  }
  if (!makeDirs(options.dir, err)) {
    std::cerr << "lp_simulator: cannot create --dir " << err << "\n";
    return 1;
  }

  // Block the stop signals before any thread exists, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so the stream thread and QuickFIX's
  // threads block these signals too.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    FIX::SessionSettings settings = buildSettings(options, dictionary);
    // Declared before app, which keeps a reference to it: destruction runs in reverse, so the
    // stream thread has ended before the feed goes, also when a later constructor throws.
    lpsim::PriceFeed feed(options.symbols, std::random_device{}());
    lpsim::LpApplication app(options, feed);
    FIX::FileStoreFactory store(settings);
    FIX::FileLogFactory log(settings);
    FIX::SocketAcceptor acceptor(app, store, settings, log);
    acceptor.start();
    // Read only after start(), which binds the socket; with port 0 this is the port the system
    // picked.
    const int port = lpsim::boundPort();
    lpsim::lpLog("lp_simulator listening on port " + std::to_string(port) + " of " + options.bind +
                 " as " + options.senderCompID + " for " + lpsim::joinList(options.targets) + ", " +
                 std::to_string(options.symbols.size()) + " symbols, data in " + options.dir);
    // For whoever started it on any free port.
    if (options.port == 0) std::cout << port << std::endl;

    int signal = 0;
    // A signal that arrived during the start has stayed pending, so sigwait takes it at once and
    // the program still stops in order.
    sigwait(&stopSignals, &signal);
    lpsim::lpLog(std::string("Stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // The stream thread ends first, so no more ticks are sent while the acceptor logs its sessions
    // out.
    app.stop();
    acceptor.stop();
  } catch (const std::exception& e) {
    std::cerr << "lp_simulator: cannot start: " << e.what() << "\n";
    return 1;
  }
  lpsim::lpLog("Stopped");
  return 0;
}
