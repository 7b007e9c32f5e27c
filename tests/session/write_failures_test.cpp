// A session file that cannot be written: the sequence file and the `.msgs`
// history fall behind the numbers and messages in memory, which go on. The
// first failure of a streak and the first success after it are logged, and
// every failure is counted in the session's status.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "fix/gateway_impl.h"
#include "fix/records_json.h"
#include "support/env.h"
#include "support/gateway_fixture.h"
#include "support/log_capture.h"

namespace fix {
namespace {

struct FileCase {
  const char* file;
  // One write to the file, the n-th since the gateway was built.
  std::function<void(GatewayImpl&, LPSession&, int64_t n)> write;
  const char* failing;  // the first failure's line, up to its error
  const char* effect;   // the end of that line
  const char* working;  // the first success's line
  int64_t SessionInfo::*failures;
  const char* jsonKey;
};

TEST(WriteFailures, FirstFailureAndRecoveryAreLoggedAndEveryFailureCounted) {
  const FileCase cases[] = {
      {"RUZU2.seqnums", [](GatewayImpl&, LPSession& s, int64_t) { s.takeOutSeqNum(); },
       "[FIX] Could not save the sequence numbers of RUZU2: open ",
       ": Is a directory; the file stays stale until a save works",
       "[FIX] Saving the sequence numbers of RUZU2 works again after 3 failures",
       &SessionInfo::SeqFileSaveFailures, "seqFileSaveFailures"},
      {"RUZU2.msgs",
       [](GatewayImpl&, LPSession& s, int64_t n) {
         s.outbound().store(n, "m" + std::to_string(n));
       },
       "[FIX] Could not write the message history of RUZU2: open ",
       ": Is a directory; messages are missing from it until a write works",
       "[FIX] Writing the message history of RUZU2 works again after 3 failures",
       &SessionInfo::MessageStoreWriteFailures, "messageStoreWriteFailures"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    testing::LogCapture log;
    Timings timings = Timings::production();
    // A replaced file is seen at the next save or append.
    timings.seqFileRecheck = Duration::zero();
    timings.historyRecheck = Duration::zero();
    auto gw = *newGatewayImpl(testing::testConfig(dir.path(), 1), timings);
    LPSession& s = *gw->session("RUZU2");
    const std::string path = dir.file(c.file);
    auto failures = [&] { return gw->GetDetailedStatus().at("RUZU2").*c.failures; };
    int64_t n = 0;
    c.write(*gw, s, ++n);
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    log.clear();

    // A directory in its place: no one can write the file, root included.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    for (int i = 0; i < 3; ++i) c.write(*gw, s, ++n);
    const std::string failing = c.failing + path + c.effect;
    EXPECT_EQ(log.lines(), std::vector<std::string>{failing});
    EXPECT_EQ(failures(), 3);
    EXPECT_EQ(nlohmann::json(gw->GetDetailedStatus().at("RUZU2"))[c.jsonKey], 3);

    std::filesystem::remove(path);
    c.write(*gw, s, ++n);
    c.write(*gw, s, ++n);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{failing, c.working}));
    EXPECT_EQ(failures(), 3);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));

    // A new streak is told again.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    c.write(*gw, s, ++n);
    EXPECT_EQ(log.count(failing), 2u);
    EXPECT_EQ(failures(), 4);
  }
}

}  // namespace
}  // namespace fix
