// Loading the sequence-number file, whatever it holds, and the round trip of
// what was loaded: saved and loaded again, the counters come back unchanged,
// through both ways a save takes (in place, or by rename when shorter).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fix/session/sequence_file.h"
#include "fuzz_gateway.h"

namespace {

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// Saves the pair with `file`, loads it into the session and checks it.
void roundTrip(fix::LPSession& s, fix::SequenceFile& file, int64_t out, int64_t in) {
  if (!file.save(out, in)) std::abort();
  s.setOutSeqNumForTest(~out);  // surely different, so a load that sets nothing shows
  s.setInSeqNumForTest(~in);
  s.loadSequenceNumbers();
  const fix::LPSession::Numbers loaded = s.numbers();
  if (loaded.out != out || loaded.in != in) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& g = fuzz::fuzzGateway();
  fix::LPSession& s = *g.gw->session("RUZU2");
  writeFile(s.sequenceFilePathForTest(), data, size);

  // As at construction: both counters 0, then the load.
  s.setOutSeqNumForTest(0);
  s.setInSeqNumForTest(0);
  s.loadSequenceNumbers();
  const int64_t out = s.numbers().out;
  const int64_t in = s.numbers().in;

  // A new writer, as after a restart; the session's own is left unused.
  fix::SequenceFile file(g.storeDir, s.id());
  roundTrip(s, file, out, in);
  roundTrip(s, file, in, out);
  roundTrip(s, file, out, in);
  return 0;
}
