// Sequence numbers: loading the .seqnums file when the gateway is built,
// numbering and saving, resets, and the file itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "fix/gateway_impl.h"
#include "fix/session/sequence_file.h"
#include "support/env.h"
#include "support/gateway_fixture.h"
#include "support/log_capture.h"

namespace fix {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A gateway whose store is a temporary directory.
class Sequence : public ::testing::Test {
 protected:
  Sequence() : umask_(022) { storeDir = dir.path(); }

  // `recheck`: how often a save checks that the file still has a name; zero
  // checks on every save, so removals are seen at once.
  std::shared_ptr<GatewayImpl> build(Duration recheck = Duration::zero()) {
    Timings t = Timings::production();
    t.seqFileRecheck = recheck;
    return *newGatewayImpl(testing::testConfig(storeDir, 1), t);
  }
  std::string seqFile() const { return dir.file("RUZU2.seqnums"); }
  std::optional<std::string> seqText() const { return testing::readFile(seqFile()); }

  testing::ScopedUmask umask_;
  testing::TempDir dir;
  std::string storeDir;
  testing::LogCapture log;
};

// ---- Loading ----

struct LoadCase {
  std::string content;
  int64_t out, in;
  std::optional<std::string> line;  // the "Loaded ..." line; none: the file is damaged
};

// Without a history to settle it, a file that gives no two numbers is
// never "no stored numbers": the session refuses to log on.
TEST_F(Sequence, LoadTable) {
  const std::string hugeLine = "1:2" + std::string(100 * 1024, '0');
  const LoadCase cases[] = {
      {"42:17", 42, 17, "Out=42, In=17"},
      {"42:17\r\n", 42, 17, "Out=42, In=17"},
      {"42:17\n", 42, 17, "Out=42, In=17"},
      {"42:17\r", 42, 17, "Out=42, In=17"},
      {"42:17\n99:98\n", 42, 17, "Out=42, In=17"},
      {"9223372036854775807:0", kMax, 0, "Out=9223372036854775807, In=0"},
      // A long line below the limit is still read.
      {"7:" + std::string(60 * 1024, '0') + "9", 7, 9, "Out=7, In=9"},
      {"42:abc", 0, 0, std::nullopt},
      {" 5:1", 0, 0, std::nullopt},
      {"5: 1", 0, 0, std::nullopt},
      {"+3:-4", 0, 0, std::nullopt},
      {":", 0, 0, std::nullopt},
      {"99999999999999999999:1", 0, 0, std::nullopt},
      {"42", 0, 0, std::nullopt},
      {"1:2:3", 0, 0, std::nullopt},
      {"", 0, 0, std::nullopt},
      {std::string(8, '\0'), 0, 0, std::nullopt},
      {"\n42:17", 0, 0, std::nullopt},
      {"\r\n42:17", 0, 0, std::nullopt},
      // A first line longer than 64 KiB counts as no line.
      {hugeLine, 0, 0, std::nullopt},
      {hugeLine + "\n1:2", 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("content \"" + c.content.substr(0, 40) + "\"");
    testing::writeFile(seqFile(), c.content);
    log.clear();
    auto gw = build();
    auto s = gw->session("RUZU2");
    EXPECT_EQ(s->numbers().out, c.out);
    EXPECT_EQ(s->numbers().in, c.in);
    if (c.line) {
      EXPECT_EQ(log.count("[FIX] Loaded sequence numbers for RUZU2: " + *c.line), 1u);
      EXPECT_TRUE(gw->Connect("RUZU2").has_value());
      (void)gw->Close();
    } else {
      EXPECT_FALSE(log.contains("Loaded sequence numbers"));
      EXPECT_EQ(log.count("[FIX] Cannot log on: stored sequence numbers of RUZU2 cannot be used: " +
                          seqFile() + " ("),
                1u);
      const auto connected = gw->Connect("RUZU2");
      ASSERT_FALSE(connected.has_value());
      EXPECT_TRUE(connected.error().message().starts_with(
          "stored sequence numbers of RUZU2 cannot be used: " + seqFile()));
    }
    EXPECT_FALSE(log.contains("[FIX] No stored sequence numbers for "));
  }
}

TEST_F(Sequence, TenMegabytesOfGarbageIsNoLine) {
  // Only the first 64 KiB or so may be read; construction stays quick.
  testing::writeFile(seqFile(), std::string(10 << 20, '\x07'));
  const auto start = std::chrono::steady_clock::now();
  auto gw = build();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(gw->session("RUZU2")->numbers().out, 0);
  EXPECT_EQ(gw->session("RUZU2")->numbers().in, 0);
  EXPECT_TRUE(log.contains(seqFile() + " (it holds no numbers)"));
}

// A file that cannot be read, as a directory or a link to itself (which
// root cannot read either), is damaged, not missing.
TEST_F(Sequence, UnreadableFileIsNotMissing) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string problem;
  };
  const Case cases[] = {
      {"a directory", [&] { std::filesystem::create_directory(seqFile()); },
       "it cannot be read: Is a directory"},
      {"a link to itself", [&] { std::filesystem::create_symlink("RUZU2.seqnums", seqFile()); },
       "it cannot be opened: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(seqFile());
    c.make();
    log.clear();
    auto gw = build();
    auto s = gw->session("RUZU2");
    EXPECT_EQ(s->numbers().out, 0);
    EXPECT_FALSE(log.contains("No stored sequence numbers"));
    EXPECT_TRUE(
        log.contains(seqFile() + " (" + c.problem + ") and the message history holds none"));
    EXPECT_FALSE(gw->Connect("RUZU2").has_value());
  }
  // Numbering goes on in memory; the save fails and says so to its caller.
  std::filesystem::remove_all(seqFile());
  std::filesystem::create_directory(seqFile());
  auto gw = build();
  auto s = gw->session("RUZU2");
  EXPECT_EQ(s->takeOutSeqNum(), 1);
  EXPECT_EQ(s->takeOutSeqNum(), 2);
  EXPECT_FALSE(s->saveSequenceNumbers().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(seqFile()));
}

// The two witnesses of the outbound number, and what is said and taken.
TEST(StartNumbers, Table) {
  using State = StoredNumbers::State;
  const std::string path = "store/S.seqnums";
  struct Case {
    std::string name;
    StoredNumbers stored;
    int64_t history;
    bool resets;
    int64_t out, in;
    std::vector<std::string> lines;
    bool refused;
  };
  const StoredNumbers missing{}, read{State::kRead, 20, 7, ""},
      damaged{State::kDamaged, 0, 0, "it holds no numbers"};
  const Case cases[] = {
      {"nothing anywhere",
       missing,
       0,
       false,
       0,
       0,
       {"[FIX] No stored sequence numbers for S, starting fresh"},
       false},
      {"file lost, history kept",
       missing,
       22,
       false,
       22,
       0,
       {"[FIX] No stored sequence numbers for S, but its message history reaches MsgSeqNum 22: "
        "taking Out=22, In=0"},
       false},
      {"both agree",
       read,
       20,
       false,
       20,
       7,
       {"[FIX] Loaded sequence numbers for S: Out=20, In=7"},
       false},
      {"the file ahead (the last append failed)",
       read,
       19,
       false,
       20,
       7,
       {"[FIX] Loaded sequence numbers for S: Out=20, In=7",
        "[FIX] Sequence numbers of S disagree: store/S.seqnums says Out=20, the message history "
        "reaches MsgSeqNum 19; taking Out=20"},
       false},
      {"the history moved away",
       read,
       0,
       false,
       20,
       7,
       {"[FIX] Loaded sequence numbers for S: Out=20, In=7",
        "[FIX] Sequence numbers of S disagree: store/S.seqnums says Out=20, the message history "
        "holds none; taking Out=20"},
       false},
      {"the file stale",
       read,
       28,
       false,
       28,
       7,
       {"[FIX] Loaded sequence numbers for S: Out=20, In=7",
        "[FIX] Sequence numbers of S disagree: store/S.seqnums says Out=20, the message history "
        "reaches MsgSeqNum 28; taking Out=28"},
       false},
      {"damaged, the history settles it",
       damaged,
       22,
       false,
       22,
       0,
       {"[FIX] Stored sequence numbers of S cannot be used: store/S.seqnums (it holds no "
        "numbers); the message history reaches MsgSeqNum 22: taking Out=22, In=0, so the "
        "counterparty's messages are asked for again"},
       false},
      {"damaged, reset at logon",
       damaged,
       0,
       true,
       0,
       0,
       {"[FIX] Stored sequence numbers of S cannot be used: store/S.seqnums (it holds no "
        "numbers); the logon resets them"},
       false},
      {"damaged, nothing settles it",
       damaged,
       0,
       false,
       0,
       0,
       {"[FIX] Cannot log on: stored sequence numbers of S cannot be used: store/S.seqnums (it "
        "holds no numbers) and the message history holds none; to recover, log on with a reset "
        "(reset_seq_num, FIX_RESET_SEQ=true) or write the numbers agreed with the counterparty "
        "into the file as \"<out>:<in>\""},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartNumbers start = chooseStartNumbers("S", path, c.stored, c.history, c.resets);
    EXPECT_EQ(start.out, c.out);
    EXPECT_EQ(start.in, c.in);
    EXPECT_EQ(start.lines, c.lines);
    EXPECT_EQ(!start.refusal.empty(), c.refused);
  }
}

// ---- Numbering and saving ----

TEST_F(Sequence, EverySaveLeavesExactlyTheTwoNumbers) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  // Through every change of width: 9 -> 10, 99 -> 100, 999 -> 1000.
  for (int64_t n = 1; n <= 1200; ++n) {
    ASSERT_EQ(s->takeOutSeqNum(), n);
    ASSERT_EQ(s->numbers().out, n);
    ASSERT_EQ(seqText(), fmt::format("{}:0", n));
  }
  s->setInSeqNumHandedOverForTest(17);
  ASSERT_TRUE(s->saveSequenceNumbers().has_value());
  EXPECT_EQ(seqText(), "1200:17");
  EXPECT_EQ(testing::permissionBits(seqFile()), 0644);
}

TEST_F(Sequence, NextNumberContinuesFromTheFile) {
  testing::writeFile(seqFile(), "42:17\r\n");
  auto gw = build();
  auto s = gw->session("RUZU2");
  EXPECT_EQ(s->takeOutSeqNum(), 43);
  // Shorter than the 7 bytes loaded: the CR LF must not survive.
  EXPECT_EQ(seqText(), "43:17");
}

TEST_F(Sequence, NumbersSurviveARestart) {
  {
    auto gw = build();
    auto s = gw->session("RUZU2");
    for (int i = 0; i < 5; ++i) s->takeOutSeqNum();
    s->setInSeqNumHandedOverForTest(3);
    ASSERT_TRUE(s->saveSequenceNumbers().has_value());
  }
  log.clear();
  auto gw = build();
  EXPECT_EQ(gw->session("RUZU2")->numbers().out, 5);
  EXPECT_EQ(gw->session("RUZU2")->numbers().in, 3);
  EXPECT_TRUE(log.contains("[FIX] Loaded sequence numbers for RUZU2: Out=5, In=3"));
}

TEST_F(Sequence, ResetWritesZeroesEmptiesTheStoreAndLogs) {
  testing::writeFile(seqFile(), "99:0");
  auto gw = build();
  auto s = gw->session("RUZU2");
  s->outbound().store(100, "m100");
  log.clear();
  s->resetSequenceNumbers();
  EXPECT_EQ(seqText(), "0:0");  // shorter than "99:0": nothing of it may remain
  EXPECT_EQ(s->numbers().out, 0);
  EXPECT_EQ(s->numbers().in, 0);
  EXPECT_EQ(s->outbound().stored(100), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[FIX] Reset sequence numbers for RUZU2"}));
  EXPECT_EQ(s->takeOutSeqNum(), 1);
  EXPECT_EQ(seqText(), "1:0");
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// A store directory removed under a running gateway is made again by the
// next save, as the file would be: no save fails.
TEST_F(Sequence, StoreDirectoryGoneWhileRunning) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  EXPECT_EQ(s->takeOutSeqNum(), 1);
  std::filesystem::remove_all(dir.path());
  log.clear();
  EXPECT_EQ(s->takeOutSeqNum(), 2);
  EXPECT_EQ(seqText(), "2:0");
  EXPECT_EQ(s->takeOutSeqNum(), 3);
  EXPECT_EQ(seqText(), "3:0");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(testing::permissionBits(dir.path()), 0755);
}

TEST_F(Sequence, FileRemovedWhileRunningIsWrittenAgain) {
  auto gw = build();
  auto s = gw->session("RUZU2");
  s->takeOutSeqNum();
  std::filesystem::remove(seqFile());
  EXPECT_EQ(s->takeOutSeqNum(), 2);
  EXPECT_EQ(seqText(), "2:0");
}

// With the production spacing of the check, saves soon after a removal go to
// the old, nameless file; the first save once the interval has passed
// creates the file again with the latest numbers.
TEST_F(Sequence, FileRemovedIsWrittenAgainAfterTheRecheckInterval) {
  constexpr auto kRecheck = std::chrono::milliseconds(50);
  auto gw = build(kRecheck);
  auto s = gw->session("RUZU2");
  s->takeOutSeqNum();
  const auto removedAt = std::chrono::steady_clock::now();
  std::filesystem::remove(seqFile());
  EXPECT_EQ(s->takeOutSeqNum(), 2);
  if (std::chrono::steady_clock::now() - removedAt < kRecheck) {
    EXPECT_EQ(seqText(), std::nullopt);
  }
  std::this_thread::sleep_for(kRecheck);
  EXPECT_EQ(s->takeOutSeqNum(), 3);
  EXPECT_EQ(seqText(), "3:0");
}

TEST_F(Sequence, UnwritableStoreKeepsNumberingInMemory) {
  storeDir = dir.unusableDir();
  auto gw = build();
  auto s = gw->session("RUZU2");
  log.clear();
  for (int64_t n = 1; n <= 3; ++n) EXPECT_EQ(s->takeOutSeqNum(), n);
  EXPECT_FALSE(s->saveSequenceNumbers().has_value());
  s->resetSequenceNumbers();
  EXPECT_EQ(s->takeOutSeqNum(), 1);
  // The failure is told once, at the first save.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[FIX] Could not save the sequence numbers of RUZU2: open " + storeDir +
                    "/RUZU2.seqnums: Not a directory; the file stays stale until a "
                    "save works",
                "[FIX] Reset sequence numbers for RUZU2"}));
}

// A default gateway leaves SIGBUS alone; one built with the mapped files
// installs its handler as it is built (not at some later save), and its
// saves still land whole. Each case in a
// fresh process (the death test starts the test program again), where no
// other test has installed the handler yet.
TEST_F(Sequence, SIGBUSHandlerOnlyWithTheMappedFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool mapped;
    int exitCode;  // 0: SIGBUS's action unchanged, 1: a handler installed by the build
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.mapped ? "mapped" : "default");
    EXPECT_EXIT(
        {
          struct sigaction before {};
          ::sigaction(SIGBUS, nullptr, &before);
          GatewayConfig config = testing::testConfig(storeDir, 1);
          config.MapSeqFilesWithSIGBUSHandler = c.mapped;
          auto gw = *newGatewayImpl(config, Timings::production());
          struct sigaction built {};
          ::sigaction(SIGBUS, nullptr, &built);
          auto s = gw->session("RUZU2");
          for (int i = 0; i < 12; ++i) s->takeOutSeqNum();  // grows, then keeps its width
          s->resetSequenceNumbers();                        // shorter
          s->takeOutSeqNum();
          if (seqText() != "1:0") std::_Exit(3);
          struct sigaction saved {};
          ::sigaction(SIGBUS, nullptr, &saved);
          if (saved.sa_sigaction != built.sa_sigaction) std::_Exit(4);  // the saves changed it
          std::_Exit(built.sa_sigaction == before.sa_sigaction ? 0 : 1);
        },
        ::testing::ExitedWithCode(c.exitCode), "");
  }
}

// ---- The file on its own ----

// Whether the process maps `path` (as /proc/self/maps names it).
bool mappedInProcess(const std::string& path) {
  const std::string name = std::filesystem::canonical(path).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + name)) return true;
  }
  return false;
}

// A default file's saves are plain writes: no mapping, and SIGBUS's action
// (here a handler of the test's own) stays as it was.
TEST(SequenceFile, DefaultSavesMapNothingAndLeaveSIGBUSAlone) {
  struct sigaction mine {};
  struct sigaction previous {};
  mine.sa_handler = [](int) {};
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGBUS, &mine, &previous), 0);
  testing::TempDir dir;
  {
    SequenceFile f(dir.path(), "S");
    for (const auto& [out, in] : {std::pair{9, 9}, {10, 9}, {11, 9}, {1, 1}}) {
      ASSERT_TRUE(f.save(out, in).has_value());
    }
    EXPECT_FALSE(mappedInProcess(f.path()));
  }
  struct sigaction after {};
  ::sigaction(SIGBUS, nullptr, &after);
  ::sigaction(SIGBUS, &previous, nullptr);
  EXPECT_EQ(after.sa_handler, mine.sa_handler);
}

// What holds for either way of saving.
class SequenceFileSaves : public ::testing::TestWithParam<SequenceFile::Saves> {
 protected:
  SequenceFile::Saves saves() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Both, SequenceFileSaves,
                         ::testing::Values(SequenceFile::Saves::kWrite,
                                           SequenceFile::Saves::kMappedPage),
                         [](const auto& info) {
                           return info.param == SequenceFile::Saves::kWrite ? "Write"
                                                                            : "MappedPage";
                         });

TEST_P(SequenceFileSaves, MapsThePageOnlyWhenAsked) {
  testing::TempDir dir;
  SequenceFile f(dir.path(), "S", saves());
  ASSERT_TRUE(f.save(1, 1).has_value());
  ASSERT_TRUE(f.save(2, 1).has_value());
  EXPECT_EQ(mappedInProcess(f.path()), saves() == SequenceFile::Saves::kMappedPage);
}

TEST_P(SequenceFileSaves, ShrinkingAndGrowingKeepsExactContent) {
  testing::ScopedUmask umask(022);
  testing::TempDir dir;
  SequenceFile f(dir.path(), "S", saves());
  struct Step {
    int64_t out, in;
    std::string want;
  };
  const Step steps[] = {
      {9, 9, "9:9"},
      {10, 9, "10:9"},
      {11, 9, "11:9"},
      {0, 0, "0:0"},
      {123456, 1, "123456:1"},
      {123457, 1, "123457:1"},
      {1, 1, "1:1"},
      {-5, 7, "-5:7"},
      {kMax, kMin, "9223372036854775807:-9223372036854775808"},
      {0, 0, "0:0"},
      {2, 3, "2:3"},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(f.save(st.out, st.in).has_value());
    EXPECT_EQ(testing::readFile(dir.file("S.seqnums")), st.want);
  }
  EXPECT_EQ(testing::permissionBits(dir.file("S.seqnums")), 0644);
}

TEST_P(SequenceFileSaves, ExistingLongerFileIsReplacedWhole) {
  testing::TempDir dir;
  testing::writeFile(dir.file("S.seqnums"), std::string(1000, 'x'));
  SequenceFile f(dir.path(), "S", saves());
  ASSERT_TRUE(f.save(1, 2).has_value());
  EXPECT_EQ(testing::readFile(dir.file("S.seqnums")), "1:2");
  ASSERT_TRUE(f.save(3, 2).has_value());
  EXPECT_EQ(testing::readFile(dir.file("S.seqnums")), "3:2");
}

// Someone else changes the file while we hold it: the first save once the
// check is due leaves exactly our text, whatever was done to it.
TEST_P(SequenceFileSaves, ChangedBehindUsIsWrittenWhole) {
  struct Case {
    std::string what;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"truncated to nothing", [](const std::string& p) { std::filesystem::resize_file(p, 0); }},
      {"truncated short", [](const std::string& p) { std::filesystem::resize_file(p, 3); }},
      {"rewritten longer in place",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string_view text = "999999999:999999999";
         EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         ::close(fd);
       }},
      {"rewritten shorter", [](const std::string& p) { testing::writeFile(p, "1:1"); }},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    SequenceFile f(dir.path(), "S", saves());
    ASSERT_TRUE(f.save(100, 200).has_value());
    ASSERT_TRUE(f.save(101, 200).has_value());
    c.change(dir.file("S.seqnums"));
    ASSERT_TRUE(f.save(102, 200).has_value());
    EXPECT_EQ(testing::readFile(dir.file("S.seqnums")), "102:200");
    ASSERT_TRUE(f.save(103, 201).has_value());
    EXPECT_EQ(testing::readFile(dir.file("S.seqnums")), "103:201");
  }
}

// A file cut to nothing leaves no page under the next save's store: that
// save must neither crash nor be lost, even long before the next check.
TEST_P(SequenceFileSaves, TruncatedToNothingBetweenChecksIsWrittenAtOnce) {
  testing::TempDir dir;
  SequenceFile f(dir.path(), "S", saves());
  f.setRecheckInterval(std::chrono::hours(1));
  ASSERT_TRUE(f.save(100, 200).has_value());
  ASSERT_TRUE(f.save(101, 200).has_value());
  for (int64_t out : {102, 103}) {
    std::filesystem::resize_file(dir.file("S.seqnums"), 0);
    ASSERT_TRUE(f.save(out, 200).has_value());
    EXPECT_EQ(testing::readFile(dir.file("S.seqnums")), std::to_string(out) + ":200");
  }
  ASSERT_TRUE(f.save(104, 200).has_value());
  EXPECT_EQ(testing::readFile(dir.file("S.seqnums")), "104:200");
}

// A process stopped at any instruction of a save into the mapped page (a
// kill can land on any) leaves the old numbers or the new ones in the file,
// never a mixture of the two: a child's save is single-stepped under ptrace
// and the file read after every instruction. Texts of 10 and 30 bytes take
// one store; one of 39 bytes is written.
TEST(SequenceFile, MappedSaveNeverLeavesAMixture) {
  testing::TempDir dir;
  SequenceFile f(dir.path(), "S", SequenceFile::Saves::kMappedPage);
  f.setRecheckInterval(std::chrono::hours(1));
  struct Numbers {
    int64_t out, in;
    std::string text() const { return std::to_string(out) + ":" + std::to_string(in); }
  };
  struct Case {
    Numbers before, after;
  };
  const Case cases[] = {
      {{1100, 10999}, {1100, 11000}},
      {{123456789012345, 987654321098765}, {123456789012346, 987654321098764}},
      {{kMax - 1, kMax}, {kMax, kMax - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.text());
    ASSERT_TRUE(f.save(0, 0).has_value());  // shorter: the file is replaced and mapped again
    ASSERT_TRUE(f.save(c.before.out, c.before.in).has_value());
    ASSERT_TRUE(f.save(c.before.out, c.before.in).has_value());  // through the page
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
      ::raise(SIGSTOP);
      (void)f.save(c.after.out, c.after.in);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFSTOPPED(status)) GTEST_SKIP() << "this machine does not allow ptrace";
    const int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string before = c.before.text(), after = c.after.text();
    int steps = 0;
    bool changed = false;
    for (; steps < 1'000'000; ++steps) {
      ASSERT_EQ(::ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr), 0);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSTOPPED(status));
      char buf[64];
      const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      const std::string seen(buf, n > 0 ? static_cast<size_t>(n) : 0);
      ASSERT_TRUE(seen == before || seen == after) << "after instruction " << steps << ": " << seen;
      changed = changed || seen == after;
      if (WSTOPSIG(status) == SIGSTOP) break;
    }
    ::close(fd);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(changed);
    EXPECT_GT(steps, 0);
  }
}

// The store directory is made again at a save; a missing parent is not.
TEST(SequenceFile, MissingDirectoryIsMadeAgainButNotItsParent) {
  testing::ScopedUmask umask(022);
  testing::TempDir dir;
  SequenceFile made(dir.file("missing"), "S");
  ASSERT_TRUE(made.save(1, 1).has_value());
  EXPECT_EQ(testing::readFile(made.path()), "1:1");
  EXPECT_EQ(testing::permissionBits(dir.file("missing")), 0755);
  SequenceFile deeper(dir.file("gone/missing"), "S");
  const auto r = deeper.save(1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + deeper.path() + ": No such file or directory");
}

TEST(JoinPath, JoinsAndNormalises) {
  struct Case {
    std::string dir, name, want;
  };
  const Case cases[] = {
      {"./fixstore", "RUZU2.seqnums", "fixstore/RUZU2.seqnums"},
      {"fixstore", "RUZU2.msgs", "fixstore/RUZU2.msgs"},
      {"/var//fix/./store/", "a", "/var/fix/store/a"},
      {"", "a", "a"},
      {".", "a", "a"},
      {"a/../b", "c", "b/c"},
      {"../x", "a", "../x/a"},
      {"/..", "a", "/a"},
      {"/", "a", "/a"},
      {"fixstore/", "a", "fixstore/a"},
      {"./", "a", "a"},
      {"...", "a", ".../a"},
      // ".." folds into the element before it, piles up at the front of a
      // relative path and stops at the root.
      {"..", "a", "../a"},
      {"../..", "a", "../../a"},
      {"a/..", "b", "b"},
      {"a/../..", "b", "../b"},
      {"a/b", "../c", "a/c"},
      {"a", "..", "."},
      {"/a/../..", "b", "/b"},
      // Separators alone, and the empty path.
      {"//", "a", "/a"},
      {"//", "", "/"},
      {"/", "//", "/"},
      {"", "", "."},
      {"a", "", "a"},
      // The name is always put below dir, even with a leading separator.
      {"a", "/b", "a/b"},
      {"a", "b/", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.want) << "\"" << c.dir << "\" + \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace fix
