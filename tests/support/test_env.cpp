/*
 * Changes process-wide or on-disk state for tests and puts it back when a scope ends, with small
 * file helpers beside. ScopedEnv records a variable before its first change and restores from that
 * record in its destructor. A failed mkdtemp or write fails the test, while readFile and
 * permissionBits report trouble in their return values.
 */
#include "support/test_env.h"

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
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; open them up before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::unusableDir() const {
  // A plain file as the parent makes creating the store fail even for root, whom permission bits
  // would not stop.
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

void ScopedEnv::remember(const std::string& key) {
  // Setting a key to 1 and then to 2 must still restore what it held before both.
  if (saved_.contains(key)) return;
  const char* old = std::getenv(key.c_str());
  // nullopt marks a variable that was unset, so that the destructor removes it instead of leaving
  // it empty.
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

ScopedUmask::ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(saved_); }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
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
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace fix::testing
