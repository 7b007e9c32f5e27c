// File-system and environment helpers for tests: a temporary directory that
// is removed with everything in it when the test ends, environment variables
// changed for the length of a scope and restored afterwards, and whole-file
// reads and writes. Single-threaded use, from the test's own thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fix::testing {

// A fresh directory under the system's temporary directory.
class TempDir {
 public:
  TempDir();
  ~TempDir();  // removes the directory and its contents
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // A path below a plain file: it cannot be created as a directory and
  // nothing can be written in it, whoever runs the test (root included).
  std::string unusableDir() const;

 private:
  std::string path_;
};

// Sets and unsets environment variables; the destructor puts back every
// variable it touched as it was before the first change. Calls tzset() after
// each change so that a change of TZ takes effect at once.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets each variable to its value; nullopt unsets it.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& key, const std::string& value);
  void unset(const std::string& key);

 private:
  void remember(const std::string& key);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the gateway reads, unset, with the store directory and the
// counterparty's address (127.0.0.1, no proxy) set: the base environment of
// session tests.
std::map<std::string, std::optional<std::string>> gatewayEnv(const std::string& storeDir, int port);

// Sets the process umask for the length of a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Creates or truncates the file and writes data; aborts the test on failure.
void writeFile(const std::string& path, std::string_view data);
// Permission bits of a path (mode & 07777), or -1 when it does not exist.
int permissionBits(const std::string& path);

}  // namespace fix::testing
