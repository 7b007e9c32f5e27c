// The fixed corpus of FX messages every benchmark reads: full refreshes (35=W)
// with 2 and 10 entries, incremental refreshes (35=X) with 1 and 4 entries,
// heartbeats and execution reports, each framed as a FIX.4.4 counterparty
// sends them (49=RUZU, 56=RUZU2). Plain C++14 so that the QuickFIX targets,
// built with gnu++14, see the same bytes as the gateway's.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace benchcorpus {

enum Kind { kW2, kW10, kX1, kX4, kHeartbeat, kExecReport };

inline const char* kindName(Kind k) {
  static const char* const names[] = {"W_2", "W_10", "X_1", "X_4", "Heartbeat", "ExecReport"};
  return names[k];
}

// Records the gateway puts on its market data queue for one message.
inline int recordsOf(Kind k) {
  switch (k) {
    case kW2:
    case kW10:
      return 1;
    case kX1:
      return 1;
    case kX4:
      return 4;
    default:
      return 0;
  }
}

// BeginString, BodyLength and CheckSum around a body given with SOH.
inline std::string frame(const std::string& body) {
  std::string msg =
      "8=FIX.4.4\x01"
      "9=" +
      std::to_string(body.size()) + "\x01" + body;
  unsigned sum = 0;
  for (unsigned char c : msg) sum += c;
  char trailer[16];
  std::snprintf(trailer, sizeof trailer, "10=%03u\x01", sum % 256);
  return msg + trailer;
}

inline std::string withSoh(std::string text) {
  for (char& c : text) {
    if (c == '|') c = '\x01';
  }
  return text;
}

inline std::string num5(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

// One message of the given kind. `seq` is its MsgSeqNum; `sendingTime` its
// SendingTime (52); `variant` picks the symbol and prices.
inline std::string message(Kind kind, long seq, const std::string& sendingTime, int variant = 0) {
  static const char* const kSymbols[] = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCHF"};
  const std::string symbol = kSymbols[variant % 5];
  const double mid = 1.08 + (variant % 97) * 0.00001;
  std::string b = "35=";
  switch (kind) {
    case kW2:
    case kW10:
      b += "W";
      break;
    case kX1:
    case kX4:
      b += "X";
      break;
    case kHeartbeat:
      b += "0";
      break;
    case kExecReport:
      b += "8";
      break;
  }
  b += "|49=RUZU|56=RUZU2|34=" + std::to_string(seq) + "|52=" + sendingTime + "|";
  switch (kind) {
    case kW2:
    case kW10: {
      const int levels = kind == kW2 ? 1 : 5;
      b += "262=MD_" + symbol + "_1704164645678000000|55=" + symbol +
           "|268=" + std::to_string(levels * 2) + "|";
      for (int side = 0; side < 2; ++side) {
        for (int l = 0; l < levels; ++l) {
          const double px = side == 0 ? mid - 0.00001 * (l + 1) : mid + 0.00001 * (l + 1);
          b += "269=" + std::to_string(side) + "|270=" + num5(px) +
               "|271=" + std::to_string(1000000 * (l + 1)) + "|";
          if (kind == kW10) b += "290=" + std::to_string(l + 1) + "|";
        }
      }
      break;
    }
    case kX1:
    case kX4: {
      const int entries = kind == kX1 ? 1 : 4;
      b += "262=MD_" + symbol + "_1704164645678000000|268=" + std::to_string(entries) + "|";
      for (int e = 0; e < entries; ++e) {
        const int side = e % 2;
        const double px = side == 0 ? mid - 0.00002 * (e / 2 + 1) : mid + 0.00002 * (e / 2 + 1);
        b += "279=" + std::to_string(e < 2 ? 1 : 0) + "|269=" + std::to_string(side) +
             "|55=" + symbol + "|270=" + num5(px) + "|271=" + std::to_string(2000000 + 500000 * e) +
             "|278=" + std::to_string(variant * 4 + e) + "|";
      }
      break;
    }
    case kHeartbeat:
      b += "112=HEARTBEAT_CHECK_RUZU2_1704164645678000000|";
      break;
    case kExecReport:
      b += "37=ORD" + std::to_string(100000 + variant) + "|11=CL" + std::to_string(variant) +
           "|17=EXE" + std::to_string(variant) + "|150=F|39=2|1=ACC-001|55=" + symbol +
           "|54=1|38=1000000|40=2|44=" + num5(mid) + "|59=0|32=1000000|31=" + num5(mid) +
           "|151=0|14=1000000|6=" + num5(mid) +
           "|60=20240102-03:04:05.678|58=Filled in full at the requested limit price|";
      break;
  }
  return frame(withSoh(b));
}

inline const char* kFixedTime() { return "20240102-03:04:05.678"; }

// One message of each kind, numbered 1..6.
inline std::vector<std::string> samples() {
  std::vector<std::string> out;
  for (int k = kW2; k <= kExecReport; ++k)
    out.push_back(message(static_cast<Kind>(k), k + 1, kFixedTime(), k));
  return out;
}

// The stream's mix of market data: W2, X1, X4, W10, X1, X4, X1, W2 ...
inline Kind streamKind(long i) {
  static const Kind mix[] = {kW2, kX1, kX4, kX1, kW10, kX4, kX1, kW2};
  return mix[i % 8];
}

// One 8 KiB read's worth of the given kinds in turn: whole messages and, as
// on the wire, the start of the next one.
inline std::string chunk8KiB(const std::vector<Kind>& kinds) {
  std::string chunk;
  for (long seq = 1; chunk.size() < 8192; ++seq)
    chunk += message(kinds[(seq - 1) % kinds.size()], seq, kFixedTime(), static_cast<int>(seq));
  chunk.resize(8192);
  return chunk;
}

}  // namespace benchcorpus
