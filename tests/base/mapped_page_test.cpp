// A shared page of a file: stores reach the file; a store the file can no
// longer back is caught and told; a SIGBUS that is not ours is left to the
// action that was there before.
#include "fix/base/mapped_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/env.h"

namespace fix {
namespace {

// A file holding `text`, open for reading and writing.
int openWith(const std::string& path, const std::string& text) {
  testing::writeFile(path, text);
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

TEST(MappedPage, StoresReachTheFileUntilItIsCutAway) {
  testing::TempDir dir;
  const std::string path = dir.file("f");
  const int fd = openWith(path, "0000");
  ASSERT_GE(fd, 0);
  MappedPage page;
  ASSERT_TRUE(page.map(fd));
  std::memcpy(page.data(), "1234", 4);
  EXPECT_EQ(testing::readFile(path), "1234");
  EXPECT_FALSE(page.lost());

  ASSERT_EQ(::ftruncate(fd, 0), 0);
  std::memcpy(page.data(), "5678", 4);  // no page left under it
  EXPECT_TRUE(page.lost());
  EXPECT_EQ(testing::readFile(path), "");

  // Mapped again once the file has its text back.
  ASSERT_EQ(::pwrite(fd, "9999", 4, 0), 4);
  ASSERT_TRUE(page.map(fd));
  EXPECT_FALSE(page.lost());
  std::memcpy(page.data(), "4321", 4);
  EXPECT_EQ(testing::readFile(path), "4321");
  page.unmap();
  ::close(fd);
}

TEST(MappedPage, AFileOpenOnlyForWritingIsRefused) {
  testing::TempDir dir;
  testing::writeFile(dir.file("f"), "1");
  const int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  MappedPage page;
  EXPECT_FALSE(page.map(fd));
  EXPECT_FALSE(page.mapped());
  ::close(fd);
}

// Each in a fresh process (the death test starts the test program again),
// so that the handler is installed there after the test's own setup.
TEST(MappedPageDeathTest, OtherBusErrorsKeepTheirAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string ours = dir.file("ours"), other = dir.file("other");

  // A fault in a page that is not ours still ends the process.
  EXPECT_DEATH(
      {
        MappedPage page;
        if (!page.map(openWith(ours, "1"))) std::_Exit(2);
        const int fd = openWith(other, "1");
        auto* p = static_cast<volatile char*>(
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (::ftruncate(fd, 0) != 0) std::_Exit(2);
        p[0] = 'x';
        std::_Exit(0);
      },
      "");

  // A handler set before ours still gets what is not ours.
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_handler = [](int) { std::_Exit(7); };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, nullptr);
        MappedPage page;
        if (!page.map(openWith(ours, "1"))) std::_Exit(2);
        ::raise(SIGBUS);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7), "");

  // One sent while SIGBUS is ignored stays ignored.
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, SIG_IGN);
        MappedPage page;
        if (!page.map(openWith(ours, "1"))) std::_Exit(2);
        ::raise(SIGBUS);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace fix
