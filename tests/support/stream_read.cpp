/*
 * Collects a fixed number of bytes that may arrive in pieces, under one deadline for them all.
 */
#include "support/stream_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace fix::testing {

std::string readExactly(Stream& s, size_t n, std::chrono::milliseconds timeout) {
  s.setReadDeadline(deadlineIn(timeout));
  std::string got;
  std::vector<char> buf(16384);
  while (got.size() < n) {
    // Asks for no more than is missing, so later bytes stay for the next read.
    auto r = s.read(std::span(buf.data(), std::min(buf.size(), n - got.size())));
    if (!r) {
      ADD_FAILURE() << "read after " << got.size() << " of " << n
                    << " bytes: " << r.error().message();
      break;
    }
    got.append(buf.data(), *r);
  }
  return got;
}

}  // namespace fix::testing
