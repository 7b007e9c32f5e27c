/*
 * Starts a child process and follows its standard error through a pipe. A reader thread moves the
 * bytes into output_ under mu_ and sets eof_ at the end; the waiting methods sleep on cv_ until
 * their condition or that end comes. The exit is collected once, by wait() or running(), whichever
 * sees it first, and kept in reaped_ and status_. Those two are not guarded by mu_, so waiting and
 * killing belong on one thread.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace fix::testing {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& stdoutFile) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the started program; the copy that dup2 makes as its
  // standard error does not carry the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!stdoutFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  int rc = posix_spawnp(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("spawn " + path + ": " + std::strerror(rc));
  }
  errFd_ = fds[0];
  // The loop can reach end of file only because the parent has closed its own write end above.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

ChildProcess::~ChildProcess() {
  kill();
  wait(std::chrono::seconds(5));
  // The kill brings the pipe to its end, which lets the reader finish. errFd_ is closed after the
  // join because the thread still reads from it.
  if (reader_.joinable()) reader_.join();
  ::close(errFd_);
}

bool ChildProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // The end of the output also ends the wait, so the text is looked for once more to tell the
    // two apart.
    return output_.find(text) != std::string::npos || eof_;
  }) && output_.find(text) != std::string::npos;
}

bool ChildProcess::waitForCount(const std::string& text, size_t n,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return countLocked(text) >= n || eof_; }) &&
         countLocked(text) >= n;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

size_t ChildProcess::countLines(const std::string& text) const {
  std::lock_guard lock(mu_);
  return countLocked(text);
}

size_t ChildProcess::countLocked(const std::string& text) const {
  size_t n = 0;
  // Counts occurrences that do not overlap, several on one line included: "aa" is found twice in
  // "aaaa". The text must not be empty, because the search advances by its length.
  for (size_t pos = output_.find(text); pos != std::string::npos;
       pos = output_.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  // The child's standard error closes when it exits (it has no children of
  // its own that keep the pipe), so waiting for end of file is waiting for exit.
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return eof_; })) return std::nullopt;
  }
  int st = 0;
  if (::waitpid(pid_, &st, 0) == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
  }
  return status_;
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
  }
  return !reaped_;
}

void ChildProcess::terminate() {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace fix::testing
