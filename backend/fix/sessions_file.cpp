#include "fix/base/fail.h"
#include "fix/config.h"

namespace fix {

Result<std::vector<SessionSettings>> loadSessionsFile(const std::string& path, const EnvLookup&) {
  return fail("{}: sessions files are not supported", path);
}

}  // namespace fix
