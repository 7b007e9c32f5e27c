// What a reader's batch diverts to when a consumer on the reader takes
// records: each record of the consumer's kinds goes into the read's
// HandOver with the number of the message it came from; the others go on
// to their queues. Used by the one reader that owns it.
#pragma once

#include <string>
#include <string_view>

#include "fix/base/batch.h"
#include "fix/hand_over.h"

namespace fix {

class RecordCollector final : public RecordDiverter,
                              public DivertsTo<MarketData>,
                              public DivertsTo<MarketDataReject>,
                              public DivertsTo<ExecutionReport>,
                              public DivertsTo<Position>,
                              public DivertsTo<TradeCapture>,
                              public DivertsTo<OrderStatus>,
                              public DivertsTo<SecurityList>,
                              public DivertsTo<RawMessage> {
 public:
  RecordCollector(HandOver& into, RecordKinds kinds) : into_(into), kinds_(kinds) {}

  // The message whose records follow.
  void beginMessage(std::string_view sendingTime) override;

  bool divert(MarketData& item) override { return add(item); }
  bool divert(MarketDataReject& item) override { return add(item); }
  bool divert(ExecutionReport& item) override { return add(item); }
  bool divert(Position& item) override { return add(item); }
  bool divert(TradeCapture& item) override { return add(item); }
  bool divert(OrderStatus& item) override { return add(item); }
  bool divert(SecurityList& item) override { return add(item); }
  bool divert(RawMessage& item) override { return add(item); }

 private:
  // The batch has stamped the record with its message's number.
  template <typename T>
  bool add(T& item) {
    if (!kinds_.contains(RecordKindOf<T>)) return false;
    into_.add(HandedRecord{.MsgSeqNum = item.MsgSeqNum,
                           .Place = place_++,
                           .SendingTime = sendingTime_,
                           .Item = Record(std::move(item))});
    return true;
  }

  HandOver& into_;
  const RecordKinds kinds_;
  int place_ = 0;
  std::string sendingTime_;
};

}  // namespace fix
