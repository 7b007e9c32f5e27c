// A gateway over a fresh store directory, its "RUZU2" session and a log
// capture, for calling the application decoders directly the way the reader
// task does. Messages are written with '|' for SOH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fix/codec/message.h"
#include "fix/gateway.h"
#include "fix/transport/tcp.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace fix::testing {

// "35=W|55=X|" -> a framed FIX.4.4 message with SOH in place of '|'.
inline std::string fixMsg(std::string body) {
  std::replace(body.begin(), body.end(), '|', kSOH);
  return buildMessage("FIX.4.4", body);
}

// Everything the queue holds, oldest first.
template <typename T>
std::vector<T> drain(BoundedQueue<T>& q) {
  std::vector<T> out;
  while (auto r = q.tryTake()) out.push_back(std::move(*r));
  return out;
}

class GatewayTest : public ::testing::Test {
 protected:
  // The session's log name.
  static constexpr std::string_view kName = "RUZU Market Data Feed";

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fix-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("FIX_STORE_DIR", dir_.c_str(), 1);
    for (const char* var : {"RUZU2_SENDER_COMP_ID", "RUZU_TARGET_COMP_ID"}) ::unsetenv(var);
    gw = std::make_shared<FIXGateway>(Timings::production());
    s = gw->session("RUZU2");
    ASSERT_NE(s, nullptr);
    log.clear();
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Logs the session in by hand over a real loopback connection; the test
  // is the only thread touching the session. Returns the peer's side.
  std::unique_ptr<PeerConn> logIn() {
    auto conn = dialTCP("127.0.0.1", listener_.port(), std::chrono::seconds(2));
    EXPECT_TRUE(conn.has_value());
    if (!conn) return nullptr;
    auto peer = listener_.accept();
    EXPECT_NE(peer, nullptr);
    s->conn = *conn;
    s->Status = kLoggedIn;
    return peer;
  }

  // Reads `n` whole messages ("...|10=nnn|" each) from the peer; fewer when
  // the time-out comes first.
  static std::vector<std::string> recvMessages(PeerConn& peer, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> out;
    std::string buf;
    for (;;) {
      for (size_t t; out.size() < n &&
                     (t = buf.find("\x01"
                                   "10=")) != std::string::npos &&
                     buf.size() >= t + 8;) {
        out.push_back(buf.substr(0, t + 8));
        buf.erase(0, t + 8);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (out.size() == n || left.count() <= 0) return out;
      const std::string got = peer.recvSome(left);
      if (got.empty()) return out;
      buf += got;
    }
  }
  static std::string recvMessage(PeerConn& peer) {
    auto msgs = recvMessages(peer, 1);
    return msgs.empty() ? std::string() : msgs[0];
  }

  std::string storePath(const std::string& name) const { return dir_ + "/" + name; }

  LogCapture log;
  std::shared_ptr<FIXGateway> gw;
  std::shared_ptr<LPSession> s;

 private:
  std::string dir_;
  Listener listener_;
};

}  // namespace fix::testing
