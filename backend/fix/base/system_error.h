// Failed system calls as Error values. The error number is read where the
// call fails and turned into an Error right there, once; nothing above the
// call site sees errno.
#pragma once

#include <string_view>

#include "fix/base/error.h"

namespace fix {

// How the operating system's wording of the error follows the context.
enum class ErrnoStyle {
  kFile,     // as the system words it: "open fixstore/S.seqnums: Permission denied"
  kNetwork,  // first letter lowered, a leading acronym kept: "read: connection reset by peer"
};

// "<context>: <wording of err>", or the wording alone when context is empty.
Error systemError(std::string_view context, int err, ErrnoStyle style,
                  Error::Kind kind = Error::Kind::kOther);

}  // namespace fix
