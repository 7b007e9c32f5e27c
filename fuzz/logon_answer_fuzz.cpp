// Reading the answer to our Logon from a stream that delivers the input in
// pieces. The answer must be a complete message, and no byte read after it
// may be lost: the message and the bytes kept for the reader end what was
// read.
#include <cstdint>
#include <cstdlib>

#include "fake_stream.h"
#include "fix/codec/framing.h"
#include "fix/session/logon_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FakeStream conn = fuzz::streamFromInput(data, size);
  const auto answer = fix::readFirstMessage(conn);
  const std::string_view got = std::string_view(conn.input()).substr(0, conn.consumed());
  if (!answer) {
    // Only the end of the stream stops it (inputs stay below the size bound).
    if (conn.consumed() != conn.input().size()) std::abort();
    return 0;
  }
  if (!fix::isCompleteMessage(answer->message)) std::abort();
  if (!got.ends_with(answer->message + answer->rest)) std::abort();
  return 0;
}
