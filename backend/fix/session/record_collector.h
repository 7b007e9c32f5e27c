// What a reader's batch diverts to when a hand-over hook takes the records:
// each record goes into the read's HandOver with the number of the message
// it came from.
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
                              public DivertsTo<SecurityList> {
 public:
  explicit RecordCollector(HandOver& into) : into_(into) {}

  // The message whose records follow.
  void beginMessage(std::string_view msg) override;

  void divert(MarketData item) override { add(std::move(item)); }
  void divert(MarketDataReject item) override { add(std::move(item)); }
  void divert(ExecutionReport item) override { add(std::move(item)); }
  void divert(Position item) override { add(std::move(item)); }
  void divert(TradeCapture item) override { add(std::move(item)); }
  void divert(OrderStatus item) override { add(std::move(item)); }
  void divert(SecurityList item) override { add(std::move(item)); }

 private:
  template <typename T>
  void add(T item) {
    into_.add(HandedRecord{.MsgSeqNum = msgSeqNum_,
                           .Place = place_++,
                           .SendingTime = sendingTime_,
                           .Item = Record(std::move(item))});
  }

  HandOver& into_;
  int64_t msgSeqNum_ = 0;
  int place_ = 0;
  std::string sendingTime_;
};

}  // namespace fix
