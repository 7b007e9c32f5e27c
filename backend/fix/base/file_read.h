// Reading a small file whole: a sessions file, a certificate, a key. Only
// regular files, opened without blocking (a FIFO named by mistake would
// hang the caller, /dev/zero would never end) and capped in size (a wrong
// path to a log or a disk image is not read into memory). Pure; safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "fix/base/error.h"

namespace fix {

struct FileContent {
  std::string data;
  mode_t mode = 0;  // permission bits (st_mode & 07777) of the file read
};

// The whole file at `path`, of at most maxBytes. Errors name the path:
// "<path>: No such file or directory", "<path>: not a regular file",
// "<path>: larger than <n> KiB".
Result<FileContent> readRegularFile(const std::string& path, size_t maxBytes);

}  // namespace fix
