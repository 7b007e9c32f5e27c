// A scripted peer for handshake tests: what the peer expects to receive and
// what it sends, step by step, checked with GoogleTest expectations.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace fix::testing {

struct PeerStep {
  enum class Kind {
    kExpect,         // receive exactly these bytes
    kSend,           // send these bytes in one write
    kSendBytewise,   // send them one byte per write, with a short pause between
    kExpectNothing,  // nothing more arrives (the other side went or stays quiet)
    kClose,          // close the connection
  };
  Kind kind;
  std::string bytes;
};

inline PeerStep expectBytes(std::string b) { return {PeerStep::Kind::kExpect, std::move(b)}; }
inline PeerStep sendBytes(std::string b) { return {PeerStep::Kind::kSend, std::move(b)}; }
inline PeerStep sendBytewise(std::string b) {
  return {PeerStep::Kind::kSendBytewise, std::move(b)};
}
inline PeerStep expectNothing() { return {PeerStep::Kind::kExpectNothing, {}}; }
inline PeerStep closeConn() { return {PeerStep::Kind::kClose, {}}; }

// Runs the steps in order on peer.
void runScript(PeerConn& peer, const std::vector<PeerStep>& steps);

// Bytes given as numbers: bytes({5, 255}).
std::string bytes(std::initializer_list<int> values);

}  // namespace fix::testing
