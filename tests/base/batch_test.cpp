#include "fix/base/batch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fix/base/bounded_queue.h"
#include "fix/base/log.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/stderr_file.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::readFile;
using testing::splitLines;

// Standard error in a file of a temporary directory, for one test.
class BatchTest : public ::testing::Test {
 protected:
  std::string written() {
    flushLog();
    return readFile(dir.file("stderr")).value_or("");
  }
  // The texts of the written lines, without their date prefixes.
  std::vector<std::string> writtenTexts() {
    std::vector<std::string> out;
    for (const auto& l : splitLines(written())) out.push_back(l.substr(20));
    return out;
  }

  testing::TempDir dir;
  testing::StderrToFile redirect{dir.file("stderr")};
};

TEST_F(BatchTest, LinesAreHeldUntilTheCommitAndKeepTheirOrder) {
  testing::LogCapture log;
  Batch batch;
  batch.logf("[FIX] first {}", 1);
  batch.log("second\n");
  EXPECT_EQ(written(), "");
  EXPECT_TRUE(log.lines().empty());
  batch.commit();
  EXPECT_EQ(writtenTexts(), (std::vector<std::string>{"[FIX] first 1", "second"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[FIX] first 1", "second"}));
  batch.commit();  // nothing held: nothing written again
  EXPECT_EQ(writtenTexts().size(), 2u);
}

// The reader's batch reads the clocks once per read: the lines of a read
// share one date prefix and its messages one wall time, both read again for
// the next read and after a commit (which may follow a wait for room).
TEST_F(BatchTest, ALinesDateAndWallTimeAreReadOncePerRead) {
  Batch batch;
  const auto before = std::chrono::system_clock::now();
  batch.setReceivedAt(Clock::now());
  const auto wall = batch.wallNow();
  EXPECT_GE(wall, before);
  EXPECT_EQ(batch.wallNow(), wall);
  batch.log("one");
  batch.log("two");
  batch.commit();
  EXPECT_GE(batch.wallNow(), wall);
  batch.log("three");
  batch.setReceivedAt(Clock::now());
  batch.log("four");
  batch.commit();
  const std::vector<std::string> lines = splitLines(written());
  ASSERT_EQ(lines.size(), 4u);
  const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (one|two|three|four))");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, dated)) << l;
  EXPECT_EQ(lines[0].substr(0, 20), lines[1].substr(0, 20));
  // A batch of no read reads the wall clock each time.
  Batch unread;
  const auto first = unread.wallNow();
  std::this_thread::sleep_for(2ms);
  EXPECT_GT(unread.wallNow(), first);
}

TEST_F(BatchTest, RecordsBecomeTakeableAfterTheirLinesAreWritten) {
  BoundedQueue<int> q(10);
  std::vector<size_t> sizeAtLine;
  setLogSinkForTesting([&](std::string_view) { sizeAtLine.push_back(q.reader().size()); });
  {
    Batch batch;
    batch.log("a");
    EXPECT_TRUE(batch.tryPut(q, 1));
    batch.log("b");
    batch.put(q, 2);
    EXPECT_EQ(q.reader().size(), 0u);
    EXPECT_EQ(q.reader().tryTake(), std::nullopt);
  }  // the end of the batch commits
  setLogSinkForTesting({});
  EXPECT_EQ(sizeAtLine, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(q.reader().tryTake(), 1);
  EXPECT_EQ(q.reader().tryTake(), 2);
}

TEST_F(BatchTest, HeldRecordsTakeTheirPlacesAtOnce) {
  BoundedQueue<int> q(2);
  Batch batch;
  EXPECT_TRUE(batch.tryPut(q, 1));
  EXPECT_TRUE(batch.tryPut(q, 2));
  EXPECT_FALSE(batch.tryPut(q, 3));
  // Another thread, without a batch, finds the queue full too.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return q.tryPut(4); }).get());
  batch.commit();
  EXPECT_EQ(q.reader().tryTake(), 1);
  EXPECT_EQ(q.reader().tryTake(), 2);
  EXPECT_EQ(q.reader().tryTake(), std::nullopt);
}

// A blocking put that finds no room first makes the held records takeable;
// otherwise it would wait for a taker that can never see them.
TEST_F(BatchTest, BlockingPutOnAFullQueueCommitsBeforeItWaits) {
  BoundedQueue<int> q(1);
  auto consumer = std::async(std::launch::async, [&] {
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
      auto r = q.reader().takeUntil(Clock::now() + 5s);
      if (!r) break;
      got.push_back(*r);
    }
    return got;
  });
  {
    Batch batch;
    batch.log("before the wait");
    batch.put(q, 1);
    batch.put(q, 2);  // full with 1: commits, then waits for the consumer
    EXPECT_EQ(writtenTexts(), std::vector<std::string>{"before the wait"});
    batch.put(q, 3);
  }
  EXPECT_EQ(consumer.get(), (std::vector<int>{1, 2, 3}));
}

TEST_F(BatchTest, CommitWakesAWaiter) {
  BoundedQueue<int> a(4), b(4);
  Waiter waiter({&a.reader(), &b.reader()});
  std::promise<void> waiting;
  auto woken = std::async(std::launch::async, [&] {
    waiting.set_value();
    return waiter.waitUntil(Clock::now() + 5s);
  });
  waiting.get_future().wait();
  Batch batch;
  ASSERT_TRUE(batch.tryPut(b, 7));
  batch.commit();
  EXPECT_EQ(woken.get(), std::optional<size_t>(1));
}

TEST_F(BatchTest, PauseCommitsAndActsAtOnceForItsScope) {
  BoundedQueue<int> q(10);
  Batch batch;
  batch.log("held");
  ASSERT_TRUE(batch.tryPut(q, 1));
  {
    Batch::Pause pause(batch);
    EXPECT_EQ(writtenTexts(), std::vector<std::string>{"held"});
    EXPECT_EQ(q.reader().size(), 1u);
    batch.log("now");
    ASSERT_TRUE(batch.tryPut(q, 2));
    EXPECT_EQ(writtenTexts(), (std::vector<std::string>{"held", "now"}));
    EXPECT_EQ(q.reader().size(), 2u);
  }
  batch.log("held again");
  EXPECT_EQ(writtenTexts().size(), 2u);
}

// A long burst writes its lines early, whole, instead of growing without
// bound; nothing is lost or split.
TEST_F(BatchTest, LongBurstWritesWholeLinesEarly) {
  const std::string text(1000, 'x');
  Batch batch;
  for (int i = 0; i < 100; ++i) batch.logf("{:03d} {}", i, text);
  const auto early = writtenTexts();
  EXPECT_GE(early.size(), 60u);
  EXPECT_LT(early.size(), 100u);
  batch.commit();
  const auto all = writtenTexts();
  ASSERT_EQ(all.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(all[i], fmt::format("{:03d} {}", i, text));
}

// However a batch hands its lines over, they reach standard error by
// themselves: nothing else needs to be logged or flushed after them.
TEST_F(BatchTest, LinesReachStandardErrorWithoutAnotherCall) {
  struct Way {
    const char* name;
    void (*log)();
  };
  const Way ways[] = {
      {"commit",
       [] {
         Batch b;
         b.log("[FIX] by commit");
         b.commit();
       }},
      {"writeLines",
       [] {
         Batch b;
         b.log("[FIX] by writeLines");
         b.writeLines();
       }},
      {"end of the batch",
       [] {
         Batch b;
         b.log("[FIX] by the end of the batch");
       }},
      {"pause",
       [] {
         Batch b;
         Batch::Pause pause(b);
         b.log("[FIX] while paused");
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    flushLog();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    way.log();
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    flushLog();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(splitLines(out).size(), 1u) << out;
  }
}

TEST_F(BatchTest, ImmediateBatchWritesAndPutsAtOnce) {
  BoundedQueue<int> q(1);
  Batch batch(Batch::kImmediate);
  batch.log("now");
  EXPECT_EQ(writtenTexts(), std::vector<std::string>{"now"});
  ASSERT_TRUE(batch.tryPut(q, 1));
  EXPECT_EQ(q.reader().tryTake(), 1);
  // A pause inside an immediate batch leaves it immediate when it ends.
  { Batch::Pause pause(batch); }
  batch.log("still now");
  EXPECT_EQ(writtenTexts(), (std::vector<std::string>{"now", "still now"}));
}

}  // namespace
}  // namespace fix
