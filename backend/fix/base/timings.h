// Every time-out, deadline and interval of the gateway, in one place. The
// program always uses the production values; tests build gateways with
// shorter ones through newGatewayImpl (gateway_impl.h).
#pragma once

#include <chrono>
#include <memory>

#include "fix/base/wall_clock.h"

namespace fix {

using Duration = std::chrono::nanoseconds;

struct Timings {
  Duration dial = std::chrono::seconds(10);  // TCP dial, to the counterparty or proxy
  Duration tlsHandshake = std::chrono::seconds(10);
  Duration socks5 = std::chrono::seconds(5);      // the whole SOCKS5 exchange
  Duration httpProxy = std::chrono::seconds(10);  // CONNECT write, then response read
  Duration logonWrite = std::chrono::seconds(5);
  Duration logonRead = std::chrono::seconds(10);
  Duration write = std::chrono::seconds(5);  // heartbeats, resends, requests
  Duration logoutWrite = std::chrono::seconds(2);
  Duration readIdle = std::chrono::seconds(60);  // the reader's read deadline
  // Our Heartbeat period for the standard HeartBtInt of 30 s; a session's
  // other HeartBtInt scales it.
  Duration heartbeat = std::chrono::seconds(30);
  // A peer silent for this share of the heartbeat period, in percent
  // (HeartBtInt plus 20 %), gets a TestRequest; silent for one more period
  // after that, it is logged out.
  int silencePercent = 120;
  // How often a save checks that the open sequence file still has a name
  // (a stat costs as much as the save itself, so not on every message).
  Duration seqFileRecheck = std::chrono::milliseconds(100);
  // The same for the open `.msgs` history: one moved away or removed is
  // created afresh at the first append after this.
  Duration historyRecheck = std::chrono::milliseconds(100);
  // Least time between two lines that report records dropped on one full
  // queue for one session.
  Duration dropReport = std::chrono::seconds(1);
  // One second of a session's ReconnectInterval and of the 60 s that its
  // doubling stops at: the waits before reconnect attempts are counted in it.
  Duration reconnectSecond = std::chrono::seconds(1);
  // The clock that session schedules read and wait on; null: the system's.
  std::shared_ptr<WallClock> wallClock;

  // The clock in use: wallClock, else the system's.
  WallClock& clock() const { return wallClock ? *wallClock : *WallClock::system(); }

  static Timings production() { return Timings{}; }
};

}  // namespace fix
