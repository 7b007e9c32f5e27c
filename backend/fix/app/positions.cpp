// Position reports (AP) become Position records on the positions queue
// (dropped when it is full); acknowledgements of a position request (AO)
// are only logged.
#include <chrono>

#include "fix/app/decoders.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// A quantity field that names a side: present and not the exact text "0".
// A zero written with decimals ("0.0") still counts.
bool namesSide(std::string_view qty) { return !qty.empty() && qty != "0"; }

}  // namespace

std::optional<Position> decodePositionReport(const MessageView& msg) {
  if (msg.get(tag::PosReqResult) == "2") return std::nullopt;  // no positions
  Position pos;
  pos.Symbol = std::string(msg.get(tag::Symbol));
  pos.PosReqID = std::string(msg.get(tag::PosReqID));
  pos.Account = std::string(msg.get(tag::Account));
  // The long quantity wins when both sides are given.
  const std::string_view longQty = msg.get(tag::LongQty);
  const std::string_view shortQty = msg.get(tag::ShortQty);
  if (namesSide(longQty)) {
    scanFloatInto(longQty, pos.Volume);
    pos.Side = "BUY";
  } else if (namesSide(shortQty)) {
    scanFloatInto(shortQty, pos.Volume);
    pos.Side = "SELL";
  }
  scanFloatInto(msg.get(tag::SettlPrice), pos.EntryPrice);
  return pos;
}

void GatewayImpl::handlePositionReport(Batch& batch, LPSession& s, const MessageView& msg) {
  std::optional<Position> pos = decodePositionReport(msg);
  if (!pos) {
    batch.logf("[FIX] PositionReport from {}: No positions found (PosReqID={})", s.name(),
               Escaped{msg.get(tag::PosReqID)});
    return;
  }
  const Time now = std::chrono::system_clock::now();
  pos->SessionID = s.id();
  pos->Timestamp = now;
  pos->TimestampMs = unixMillis(now);
  batch.logf("[FIX] PositionReport from {}: {} {} {:.2f} @ {:.5f} (PosReqID={})", s.name(),
             pos->Side, Escaped{pos->Symbol}, pos->Volume, pos->EntryPrice, Escaped{pos->PosReqID});
  if (!batch.tryPut(positions, std::move(*pos))) {
    batch.logf("[FIX] Position channel full, dropping position for {}",
               Escaped{msg.get(tag::Symbol)});
    countDrop(batch, s, s.drops().positions, "positions");
  }
}

void GatewayImpl::handleRequestForPositionsAck(Batch& batch, LPSession& s, const MessageView& msg) {
  const std::string_view posReqID = msg.get(tag::PosReqID);
  const std::string_view result = msg.get(tag::PosReqResult);
  const std::string_view status = msg.get(tag::PosReqStatus);
  const std::string_view text = msg.get(tag::Text);
  batch.logf(
      "[FIX] RequestForPositionsAck from {}: PosReqID={}, Result={}, Status={}, "
      "TotalReports={}, Text={}",
      s.name(), Escaped{posReqID}, Escaped{result}, Escaped{status},
      Escaped{msg.get(tag::TotalNumPosReports)}, Escaped{text});
  if (result == "2") {
    batch.logf("[FIX] No positions found for PosReqID={}", Escaped{posReqID});
  } else if (result == "1" || status == "2") {
    batch.logf("[FIX] Position request rejected: {}", Escaped{text});
  }
}

}  // namespace fix
