#include "dictionary.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace lpsim {
namespace {

// The directory of the running program. /proc/self/exe names it even when
// the program was started through a link or a relative path.
bool programDir(std::string& dir, std::string& err) {
  char path[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    err = std::string("/proc/self/exe: ") +
          (n < 0 ? std::strerror(errno) : "the program's path is too long");
    return false;
  }
  const std::string exe(path, static_cast<size_t>(n));
  dir = exe.substr(0, exe.rfind('/'));
  return true;
}

}  // namespace

const char kDictionaryFile[] = "lp_simulator_FIX44.xml";

std::string findDictionary(const std::string& given, std::string& err) {
  std::string path = given;
  if (path.empty()) {
    std::string dir;
    if (!programDir(dir, err)) return "";
    path = dir + "/" + kDictionaryFile;
  }
  // QuickFIX would say little more than that it could not open it.
  errno = 0;
  std::ifstream in(path);
  char first = 0;
  if (!in || !in.get(first)) {
    const bool empty = in.eof();
    err = path + ": " + (empty ? "the file is empty" : std::strerror(errno != 0 ? errno : EIO));
    return "";
  }
  return path;
}

}  // namespace lpsim
