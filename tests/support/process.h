// A child process for tests: a program (searched in PATH) started with extra
// environment variables, its standard error collected (and its standard
// output written to a file when one is named); killed and reaped on
// destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fix::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               const std::string& stdoutFile = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until a line of standard error contains the text.
  bool waitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until standard error holds the text n times.
  bool waitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout);
  // Standard error so far.
  std::string output() const;
  size_t countLines(const std::string& text) const;
  // Waits for the process to end; its exit status, or nullopt after the
  // time-out (or when it was killed by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Whether it has not exited yet (does not wait).
  bool running();
  void kill();
  // Sends SIGTERM: the program's orderly end.
  void terminate();
  int pid() const { return pid_; }

 private:
  // How many times the text occurs in the output so far; mu_ held.
  size_t countLocked(const std::string& text) const;

  int pid_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;  // guarded by mu_
  bool eof_ = false;    // guarded by mu_
  std::optional<int> status_;
  bool reaped_ = false;
};

}  // namespace fix::testing
