// Backup hosts: an attempt goes on to the next host when one fails, each
// try logs its host, SessionInfo shows the host in use, and the first
// attempt after a logged-in connection was lost starts at the primary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gateway_fixture.h"

namespace fix::testing {
namespace {

const std::string kName = "RUZU Market Data Feed";

std::string connecting(int port, int backup = 0) {
  std::string line = fmt::format("[FIX] Connecting to {} at 127.0.0.1:{}", kName, port);
  if (backup > 0) line += fmt::format(" (backup {})", backup);
  return line;
}

class BackupHostsTest : public GatewayFixture {
 protected:
  // RUZU2 with its primary on `primaryPort` and these backup ports, all on
  // 127.0.0.1; lost sessions reconnect after 1 "second" of 50 ms.
  void makeWithBackups(int primaryPort, const std::vector<int>& backups) {
    Timings t = fastTimings();
    t.reconnectSecond = std::chrono::milliseconds(50);
    makeGateway(
        [&](GatewayConfig& c) {
          c.Sessions[0].Port = primaryPort;
          c.Sessions[0].ReconnectInterval = std::chrono::seconds(1);
          for (int port : backups)
            c.Sessions[0].Backups.push_back({.Host = "127.0.0.1", .Port = port});
        },
        t);
  }

  // The "Connecting to" lines so far, in order.
  std::vector<std::string> tries() const {
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) {
      if (line.starts_with("[FIX] Connecting to ")) out.push_back(line);
    }
    return out;
  }

  SessionInfo info() { return gw->GetDetailedStatus().at("RUZU2"); }

  Listener refusing_;  // closed in each test: its port refuses connections
};

TEST_F(BackupHostsTest, RefusedPrimaryLogsOnThroughBackupAndLossStartsAtPrimary) {
  refusing_.close();
  const int primary = refusing_.port();
  makeWithBackups(primary, {peer.port()});

  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(peer.acceptLogon().has_value()) << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(waitStatus(kLoggedIn));
  EXPECT_EQ(tries(), (std::vector<std::string>{connecting(primary), connecting(peer.port(), 1)}));
  EXPECT_TRUE(log.contains("[FIX] Failed to connect to " + kName));
  // The configured host stays the primary; the one in use is the backup.
  EXPECT_EQ(info().Port, primary);
  EXPECT_EQ(info().HostInUse, "127.0.0.1");
  EXPECT_EQ(info().PortInUse, peer.port());

  // Lost: the reconnect tries the primary first, then the backup again.
  log.clear();
  peer.close();
  ASSERT_TRUE(peer.acceptLogon().has_value()) << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(log.waitFor("[FIX] Reconnected to " + kName));
  EXPECT_EQ(tries(), (std::vector<std::string>{connecting(primary), connecting(peer.port(), 1)}));
  EXPECT_EQ(info().PortInUse, peer.port());
}

// A primary that answers is used alone; when every host fails, each is
// tried once, in order, and the session ends DISCONNECTED with no host in
// use.
TEST_F(BackupHostsTest, PrimaryFirstAndEveryHostOnce) {
  makeWithBackups(peer.port(), {1});
  logIn();
  EXPECT_EQ(tries(), (std::vector<std::string>{connecting(peer.port())}));
  EXPECT_EQ(info().PortInUse, peer.port());
  ASSERT_TRUE(gw->Disconnect("RUZU2").has_value());
  EXPECT_EQ(info().HostInUse, "");
  EXPECT_EQ(info().PortInUse, 0);

  log.clear();
  peer.stopListening();
  Listener second;
  second.close();
  // The first Connect's reconnect series is over: this attempt stands alone.
  makeWithBackups(peer.port(), {refusing_.port(), second.port()});
  refusing_.close();
  ASSERT_TRUE(gw->Connect("RUZU2").has_value());
  ASSERT_TRUE(log.waitForCount("[FIX] Failed to connect to " + kName, 3));
  ASSERT_TRUE(waitStatus(kDisconnected));
  EXPECT_EQ(tries(),
            (std::vector<std::string>{connecting(peer.port()), connecting(refusing_.port(), 1),
                                      connecting(second.port(), 2)}));
  EXPECT_EQ(info().PortInUse, 0);
}

}  // namespace
}  // namespace fix::testing
