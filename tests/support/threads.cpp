/*
 * Looks a thread up by comparing the wanted name with the comm file of each task in /proc.
 */
#include "support/threads.h"

#include <dirent.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "support/env.h"

namespace fix::testing {

int threadNamed(std::string_view name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  // The kernel ends comm with a newline, so the wanted text needs one too.
  const std::string want = std::string(name) + "\n";
  int found = 0;
  while (const dirent* e = ::readdir(dir)) {
    const auto comm = readFile(fmt::format("/proc/self/task/{}/comm", e->d_name));
    if (comm && *comm == want) {
      found = std::atoi(e->d_name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace fix::testing
