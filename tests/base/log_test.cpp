#include "fix/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fix/base/fail.h"
#include "support/env.h"
#include "support/stderr_file.h"

namespace fix {
namespace {

using namespace std::chrono_literals;

using testing::splitLines;
using testing::StderrToFile;

const std::regex kDatePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Log, LineIsLocalDateTimeBlankTextNewline) {
  testing::TempDir dir;
  const std::string out = dir.file("stderr");
  {
    StderrToFile redirect(out);
    logf("[FIX] Logon failed for {}: {}", "RUZU2", Error("failed to send logon: timeout"));
    logText("already ends\n");  // no second newline
    logText("");
    logf("{:.5f} {:03d} {}", 1.08123456, 7, true);
  }
  const auto lines = splitLines(testing::readFile(out).value_or(""));
  ASSERT_EQ(lines.size(), 4u);
  const char* texts[] = {"[FIX] Logon failed for RUZU2: failed to send logon: timeout",
                         "already ends", "", "1.08123 007 true"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], kDatePrefix)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), texts[i]);
  }
}

TEST(Log, PrefixUsesTheLocalZone) {
  testing::ScopedEnv env;
  env.set("TZ", "<+14>-14");  // far from UTC: the date or hour differs
  std::string line;
  setLogSinkForTesting([&](std::string_view l) { line = l; });
  // The logger formats the prefix once a second; start in a fresh second so
  // that it is formatted under this zone.
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 10ms);
  const std::time_t t = std::time(nullptr);
  logText("east");
  setLogSinkForTesting({});
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M", &tm);
  EXPECT_EQ(line.substr(0, 16), want);
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  testing::TempDir dir;
  const std::string out = dir.file("stderr");
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    StderrToFile redirect(out);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          logf("[FIX] thread {} line {} {}", t, i, std::string(200, 'x'));
      });
    }
  }
  const auto lines = splitLines(testing::readFile(out).value_or(""));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  const std::regex whole(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[FIX\] thread \d line \d+ x{200}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(LogDeathTest, FatalPrintsItsLineAndExitsWithStatusOne) {
  EXPECT_EXIT(fatalf("Failed to connect: {}", Error("session not found: X")),
              ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Failed to connect: session not found: X\n");
}

TEST(ErrorValue, WrapKeepsKindAndPrintsAsItsMessage) {
  const Error inner("i/o timeout", Error::Kind::kTimeout);
  const Error outer = inner.wrap("failed to read logon response: {}");
  EXPECT_EQ(outer.message(), "failed to read logon response: i/o timeout");
  EXPECT_TRUE(outer.isTimeout());
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
  const Result<int> r = fail("session not found: {}", "RUZU9");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "session not found: RUZU9");
  EXPECT_EQ(r.error().kind(), Error::Kind::kOther);
}

}  // namespace
}  // namespace fix
