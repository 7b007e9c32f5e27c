#include "support/env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fix::testing {

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

std::map<std::string, std::optional<std::string>> gatewayEnv(const std::string& storeDir,
                                                             int port) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* k :
       {"RUZU1_SENDER_COMP_ID", "RUZU2_SENDER_COMP_ID", "RUZU_TARGET_COMP_ID", "RUZU1_USERNAME",
        "RUZU2_USERNAME", "RUZU1_PASSWORD", "RUZU2_PASSWORD", "RUZU_TRADING_ACCOUNT", "RUZU_SSL",
        "RUZU_PROXY_HOST", "RUZU_PROXY_PORT", "RUZU_PROXY_USERNAME", "RUZU_PROXY_PASSWORD",
        "FIX_RESET_SEQ"}) {
    env[k] = std::nullopt;
  }
  env["FIX_STORE_DIR"] = storeDir;
  env["RUZU_HOST"] = "127.0.0.1";
  env["RUZU_PORT"] = std::to_string(port);
  env["RUZU_USE_PROXY"] = "false";
  return env;
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/fixtest-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace fix::testing
