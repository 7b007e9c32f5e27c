// The threads of this process as /proc shows them, for tests of the threads
// the library starts (the log writer, a session's reader).
#pragma once

#include <string_view>

namespace fix::testing {

// The id of the thread named `name` (by pthread_setname_np), or 0 when
// there is none.
int threadNamed(std::string_view name);

}  // namespace fix::testing
