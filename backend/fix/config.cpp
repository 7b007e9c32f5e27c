// The session table and the environment: the only place where configuration
// enters the gateway. The environment is read once, at construction.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "fix/gateway.h"

namespace fix {
namespace {

// Deployment settings. The venue host names and the trading account are
// placeholders, to be set per deployment; the provider's server and proxy
// default to this machine, where the bundled local counterparty listens.
constexpr const char* kLmaxProdHost = "fix-prod.lmax.example";  // placeholder
constexpr const char* kLmaxDemoHost = "fix-demo.lmax.example";  // placeholder
constexpr const char* kDefaultRuzuHost = "127.0.0.1";
constexpr const char* kDefaultRuzuProxyHost = "127.0.0.1";
constexpr const char* kDefaultTradingAccount = "00000";  // placeholder

// Creates dir and its missing parents with mode 0755; failures are ignored
// (later file operations fail on their own terms).
void makeDirs(const std::string& dir) {
  if (dir.empty()) return;
  std::string path;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    path = dir.substr(0, j);
    if (!path.empty()) ::mkdir(path.c_str(), 0755);
    i = j + 1;
  }
}

std::shared_ptr<LPSession> venueSession(const std::string& id, const std::string& name,
                                        const std::string& host, const std::string& sender,
                                        const std::string& target, const std::string& storeDir) {
  auto s = std::make_shared<LPSession>(id, storeDir);
  s->Name = name;
  s->Host = host;
  s->Port = 443;
  s->SenderCompID = sender;
  s->TargetCompID = target;
  return s;
}

std::shared_ptr<LPSession> providerSession(const std::string& id, const std::string& name,
                                           const std::string& storeDir) {
  auto s = std::make_shared<LPSession>(id, storeDir);
  const std::string senderVar = id + "_SENDER_COMP_ID";
  const std::string userVar = id + "_USERNAME";
  const std::string passVar = id + "_PASSWORD";
  s->Name = name;
  s->Host = getEnvOrDefault("RUZU_HOST", kDefaultRuzuHost);
  s->Port = getEnvIntOrDefault("RUZU_PORT", 12336);
  s->SenderCompID = getEnvOrDefault(senderVar.c_str(), id);
  s->TargetCompID = getEnvOrDefault("RUZU_TARGET_COMP_ID", "RUZU");
  s->Username = getEnvOrDefault(userVar.c_str(), id);
  s->Password = getEnvOrDefault(passVar.c_str(), "");
  s->TradingAccount = getEnvOrDefault("RUZU_TRADING_ACCOUNT", kDefaultTradingAccount);
  s->SSL = getEnvOrDefault("RUZU_SSL", "false") == "true";
  s->UseProxy = getEnvOrDefault("RUZU_USE_PROXY", "true") == "true";
  s->ProxyHost = getEnvOrDefault("RUZU_PROXY_HOST", kDefaultRuzuProxyHost);
  s->ProxyPort = getEnvIntOrDefault("RUZU_PROXY_PORT", 49527);
  s->ProxyUsername = getEnvOrDefault("RUZU_PROXY_USERNAME", "");
  s->ProxyPassword = getEnvOrDefault("RUZU_PROXY_PASSWORD", "");
  s->ResetSeqNumFlag = getEnvOrDefault("FIX_RESET_SEQ", "false") == "true";
  return s;
}

}  // namespace

std::string getEnvOrDefault(const char* key, const std::string& defaultValue) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

int64_t getEnvIntOrDefault(const char* key, int64_t defaultValue) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return defaultValue;
  return parseInt64(value).value_or(defaultValue);
}

FIXGateway::FIXGateway(const Timings& timings) : timings_(timings) {
  const std::string storeDir = getEnvOrDefault("FIX_STORE_DIR", "./fixstore");
  makeDirs(storeDir);
  for (auto s : {venueSession("LMAX_PROD", "LMAX Exchange", kLmaxProdHost, "OSKEN_BROKER", "LMAX",
                              storeDir),
                 venueSession("LMAX_DEMO", "LMAX Demo", kLmaxDemoHost, "OSKEN_BROKER_DEMO",
                              "LMAX_DEMO", storeDir),
                 providerSession("RUZU1", "RUZU Trading Account", storeDir),
                 providerSession("RUZU2", "RUZU Market Data Feed", storeDir)}) {
    s->seqFile.setRecheckInterval(timings_.seqFileRecheck);
    sessions.emplace(s->ID, s);
  }
  // Construction runs before any task exists: no lock needed.
  for (auto& [id, s] : sessions) loadSequenceNumbers(*s);
}

std::shared_ptr<FIXGateway> NewFIXGateway() {
  return std::make_shared<FIXGateway>(Timings::production());
}

}  // namespace fix
