// Environment and temporary directories for tests.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace fix::testing {

// Sets variables (nullopt unsets one) and restores the previous values.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the gateway reads, unset, with the store directory and the
// counterparty's address set: the base environment of session tests.
std::map<std::string, std::optional<std::string>> gatewayEnv(const std::string& storeDir,
                                                             int port);

// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace fix::testing
