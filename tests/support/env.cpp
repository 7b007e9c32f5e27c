/*
 * Gives tests a disposable directory, a scoped environment and umask, and simple file access. The
 * scoped types save the old state when they change it and put it back in their destructors.
 * gatewayEnv() only builds a map; nothing changes until it is handed to a ScopedEnv.
 */
#include "support/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fix::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fixtest.XXXXXX").string();
  // mkdtemp() overwrites the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go to ec because an exception must not leave a destructor.
  std::error_code ec;
  // Tests may leave read-only directories behind; open them up before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A directory is visited before the iterator descends into it, so its mode is changed in time
    // for the next increment.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::unusableDir() const {
  // A path that continues below a regular file fails with ENOTDIR, which permissions can't
  // override.
  writeFile(file("plainfile"), "");
  return file("plainfile/store");
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [key, value] : saved_) {
    if (value) {
      ::setenv(key.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(key.c_str());
    }
  }
  ::tzset();
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [k, v] : vars) {
    if (v) {
      set(k, *v);
    } else {
      unset(k);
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
        "FIX_RESET_SEQ", "FIX_RECONNECT_INTERVAL"}) {
    // nullopt makes ScopedEnv unset the variable, so values from the developer's shell don't reach
    // the test.
    env[k] = std::nullopt;
  }
  env["FIX_STORE_DIR"] = storeDir;
  env["RUZU_HOST"] = "127.0.0.1";
  env["RUZU_PORT"] = std::to_string(port);
  env["RUZU_USE_PROXY"] = "false";
  return env;
}

void ScopedEnv::remember(const std::string& key) {
  // Only the first change saves a value: after A is set to B and then C, the destructor restores
  // A.
  if (saved_.contains(key)) return;
  const char* old = std::getenv(key.c_str());
  saved_.emplace(key, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& key, const std::string& value) {
  remember(key);
  ::setenv(key.c_str(), value.c_str(), 1);
  ::tzset();
}

void ScopedEnv::unset(const std::string& key) {
  remember(key);
  ::unsetenv(key.c_str());
  ::tzset();
}

// umask() returns the previous mask, which is what gets saved.
ScopedUmask::ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(saved_); }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file gives an empty string, not nullopt.
  return out.str();
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

int permissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace fix::testing
