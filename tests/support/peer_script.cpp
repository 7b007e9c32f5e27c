/*
 * Plays the peer's side of a handshake from a list of steps, on the calling thread. A failed
 * expectation is recorded and the remaining steps still run.
 */
#include "support/peer_script.h"

#include <gtest/gtest.h>

#include <thread>

namespace fix::testing {

void runScript(PeerConn& peer, const std::vector<PeerStep>& steps) {
  for (const auto& step : steps) {
    switch (step.kind) {
      case PeerStep::Kind::kExpect:
        EXPECT_EQ(peer.recvExactly(step.bytes.size()), step.bytes);
        break;
      case PeerStep::Kind::kSend:
        EXPECT_TRUE(peer.send(step.bytes));
        break;
      case PeerStep::Kind::kSendBytewise:
        for (char c : step.bytes) {
          EXPECT_TRUE(peer.send(std::string(1, c)));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        break;
      case PeerStep::Kind::kExpectNothing:
        // Takes the full 200 ms when the other side is quiet; end of stream also reads as empty
        // and passes at once.
        EXPECT_EQ(peer.recvSome(std::chrono::milliseconds(200)), "");
        break;
      case PeerStep::Kind::kClose:
        peer.close();
        break;
    }
  }
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  // Keeps the low 8 bits: 255 becomes the single byte 0xFF.
  for (int v : values) out += static_cast<char>(v);
  return out;
}

}  // namespace fix::testing
