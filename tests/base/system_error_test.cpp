/*
 * Runs a table of errno values through systemError and checks the message and the kind of each
 * Error it returns. The kFile rows keep the system's own capital letter, while the kNetwork rows
 * start in lower case unless the text opens with an acronym. The kind passed in must come back
 * unchanged.
 */
#include "fix/base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace fix {
namespace {

TEST(SystemError, WordingAfterTheContext) {
  using Kind = Error::Kind;
  struct Case {
    std::string context;
    int err;
    ErrnoStyle style;
    Kind kind;
    std::string want;
  };
  // The wanted texts are the C library's own wording, and EDOTDOT is a Linux errno, so the table
  // is tied to that platform.
  const Case cases[] = {
      {"open fixstore/S.seqnums", EACCES, ErrnoStyle::kFile, Kind::kOther,
       "open fixstore/S.seqnums: Permission denied"},
      {"read", ECONNRESET, ErrnoStyle::kNetwork, Kind::kClosed, "read: connection reset by peer"},
      {"connect", ECONNREFUSED, ErrnoStyle::kNetwork, Kind::kOther, "connect: connection refused"},
      {"write", EIO, ErrnoStyle::kNetwork, Kind::kClosed, "write: input/output error"},
      // A leading acronym keeps its capitals.
      {"read", EDOTDOT, ErrnoStyle::kNetwork, Kind::kClosed, "read: RFS specific error"},
      {"read", -1, ErrnoStyle::kNetwork, Kind::kClosed, "read: unknown error -1"},
      // No context: the wording alone.
      {"", EAFNOSUPPORT, ErrnoStyle::kNetwork, Kind::kOther,
       "address family not supported by protocol"},
      {"", ENOENT, ErrnoStyle::kFile, Kind::kOther, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("errno " + std::to_string(c.err));
    const Error e = systemError(c.context, c.err, c.style, c.kind);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.kind(), c.kind);
  }
}

}  // namespace
}  // namespace fix
