// Position reports (AP) become Position records on the positions queue
// (dropped when it is full); acknowledgements of a position request (AO)
// are only logged.
#include <chrono>

#include "fix/app/fields.h"
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/gateway.h"

namespace fix {
namespace {

// A quantity field that names a side: present and not the exact text "0".
// A zero written with decimals ("0.0") still counts.
bool namesSide(std::string_view qty) { return !qty.empty() && qty != "0"; }

}  // namespace

void FIXGateway::handlePositionReport(LPSession& s, std::string_view msg) {
  const Time now = std::chrono::system_clock::now();
  const std::string_view posReqID = extractTag(msg, "710");
  if (extractTag(msg, "728") == "2") {  // PosReqResult: no positions
    logf("[FIX] PositionReport from {}: No positions found (PosReqID={})", s.Name, posReqID);
    return;
  }

  const std::string_view symbol = extractTag(msg, "55");
  Position pos;
  pos.Symbol = std::string(symbol);
  pos.PosReqID = std::string(posReqID);
  pos.SessionID = s.ID;
  pos.Account = std::string(extractTag(msg, "1"));
  pos.Timestamp = now;
  pos.TimestampMs = unixMillis(now);

  // The long quantity wins when both sides are given.
  const std::string_view longQty = extractTag(msg, "704");
  const std::string_view shortQty = extractTag(msg, "705");
  if (namesSide(longQty)) {
    scanFloatInto(longQty, pos.Volume);
    pos.Side = "BUY";
  } else if (namesSide(shortQty)) {
    scanFloatInto(shortQty, pos.Volume);
    pos.Side = "SELL";
  }
  scanFloatInto(extractTag(msg, "730"), pos.EntryPrice);

  logf("[FIX] PositionReport from {}: {} {} {:.2f} @ {:.5f} (PosReqID={})", s.Name, pos.Side,
       pos.Symbol, pos.Volume, pos.EntryPrice, pos.PosReqID);
  if (!positions.tryPut(std::move(pos))) {
    logf("[FIX] Position channel full, dropping position for {}", symbol);
  }
}

void FIXGateway::handleRequestForPositionsAck(LPSession& s, std::string_view msg) {
  const std::string_view posReqID = extractTag(msg, "710");
  const std::string_view result = extractTag(msg, "728");
  const std::string_view status = extractTag(msg, "729");
  const std::string_view text = extractTag(msg, "58");
  logf(
      "[FIX] RequestForPositionsAck from {}: PosReqID={}, Result={}, Status={}, "
      "TotalReports={}, Text={}",
      s.Name, posReqID, result, status, extractTag(msg, "727"), text);
  if (result == "2") {
    logf("[FIX] No positions found for PosReqID={}", posReqID);
  } else if (result == "1" || status == "2") {
    logf("[FIX] Position request rejected: {}", text);
  }
}

}  // namespace fix
