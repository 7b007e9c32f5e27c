// FIX 4.4 tag numbers, named as the standard spells the fields, and the
// MsgType values the gateway sends or handles. Use these instead of bare
// numbers, so that `msg.get(tag::MsgSeqNum)` says what it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fix {
namespace tag {

using Tag = std::string_view;

// A tag's number, as MessageView (message_view.h) keys its fields: -1 for
// text that is not a tag as FIX writes one (decimal, no leading zero, at
// most nine digits), so that such text matches no field.
constexpr int number(Tag t) {
  // The length is tested before any digit is read, so the arithmetic below can't overflow: nine
  // digits reach 999999999 at most, below the 2147483647 an int holds. "0" alone gives 0 and "035"
  // gives -1, the same split that tagNumber (message_view.cpp) makes for received tags; the two
  // must stay in step, or a lookup would miss fields that are there.
  if (t.empty() || t.size() > 9 || (t[0] == '0' && t.size() > 1)) return -1;
  int n = 0;
  for (char c : t) {
    // One bad character refuses the whole text: "3a" has n at 3 when the 'a' ends it with -1. A
    // sign or a space is refused the same way.
    if (c < '0' || c > '9') return -1;
    // For "35", n goes 0, 3, 35.
    n = n * 10 + (c - '0');
  }
  return n;
}

// Header and trailer.
inline constexpr Tag BeginString = "8";
// Each tag in this group has a slot in MessageView's kSlotTags, so finding one reads a stored
// index; a tag without a slot costs a scan of the fields.
inline constexpr Tag BodyLength = "9";
// The value is written as three digits with leading zeros: buildMessage turns a sum of 7 into
// "007".
inline constexpr Tag CheckSum = "10";
inline constexpr Tag MsgType = "35";
inline constexpr Tag SenderCompID = "49";
inline constexpr Tag TargetCompID = "56";
inline constexpr Tag MsgSeqNum = "34";
inline constexpr Tag SendingTime = "52";
inline constexpr Tag PossDupFlag = "43";
inline constexpr Tag OrigSendingTime = "122";

// Session messages.
inline constexpr Tag EncryptMethod = "98";
inline constexpr Tag HeartBtInt = "108";
inline constexpr Tag ResetSeqNumFlag = "141";
inline constexpr Tag Username = "553";
inline constexpr Tag Password = "554";
inline constexpr Tag TestReqID = "112";
inline constexpr Tag BeginSeqNo = "7";
inline constexpr Tag EndSeqNo = "16";
inline constexpr Tag NewSeqNo = "36";
// Alone in this group in having a MessageView slot.
inline constexpr Tag GapFillFlag = "123";
inline constexpr Tag RefSeqNum = "45";
inline constexpr Tag Text = "58";
inline constexpr Tag RefTagID = "371";
inline constexpr Tag RefMsgType = "372";
inline constexpr Tag SessionRejectReason = "373";
inline constexpr Tag BusinessRejectRefID = "379";
inline constexpr Tag BusinessRejectReason = "380";

// Market data.
inline constexpr Tag MDReqID = "262";
inline constexpr Tag SubscriptionRequestType = "263";
inline constexpr Tag MarketDepth = "264";
// Starts a repeating group: the MDEntryType fields after it all carry tag 269. MessageView::get
// and extractTag answer with the first one, so reading a whole group means walking fields() in
// wire order.
inline constexpr Tag NoMDEntryTypes = "267";
inline constexpr Tag MDEntryType = "269";
inline constexpr Tag MDEntryPx = "270";
inline constexpr Tag MDEntrySize = "271";
inline constexpr Tag MDUpdateAction = "279";
inline constexpr Tag MDReqRejReason = "281";
// Also the count of a repeating group, with one Symbol or more after it.
inline constexpr Tag NoRelatedSym = "146";
inline constexpr Tag Symbol = "55";
inline constexpr Tag Product = "460";
inline constexpr Tag SecurityType = "167";
inline constexpr Tag SecurityExchange = "207";
inline constexpr Tag Currency = "15";

// Orders, positions and trades.
inline constexpr Tag Account = "1";
inline constexpr Tag AvgPx = "6";
inline constexpr Tag ClOrdID = "11";
inline constexpr Tag CumQty = "14";
inline constexpr Tag ExecID = "17";
inline constexpr Tag LastPx = "31";
inline constexpr Tag LastQty = "32";
inline constexpr Tag OrderID = "37";
inline constexpr Tag OrderQty = "38";
inline constexpr Tag OrdStatus = "39";
inline constexpr Tag OrdType = "40";
inline constexpr Tag OrigClOrdID = "41";
inline constexpr Tag Price = "44";
inline constexpr Tag Side = "54";
inline constexpr Tag TimeInForce = "59";
inline constexpr Tag TransactTime = "60";
inline constexpr Tag TradeDate = "75";
inline constexpr Tag CxlRejReason = "102";
inline constexpr Tag ExecType = "150";
// While an order is working, OrderQty is CumQty plus LeavesQty: 100 ordered with 30 filled leaves
// 70.
inline constexpr Tag LeavesQty = "151";
inline constexpr Tag SecurityReqID = "320";
inline constexpr Tag SecurityResponseID = "322";
inline constexpr Tag SecurityListRequestType = "559";
inline constexpr Tag SecurityRequestResult = "560";
inline constexpr Tag TradeRequestID = "568";
inline constexpr Tag TradeRequestType = "569";
inline constexpr Tag AccountType = "581";
inline constexpr Tag PosReqID = "710";
inline constexpr Tag ClearingBusinessDate = "715";
inline constexpr Tag PosReqType = "724";
inline constexpr Tag LongQty = "704";
inline constexpr Tag ShortQty = "705";
inline constexpr Tag TotalNumPosReports = "727";
inline constexpr Tag PosReqResult = "728";
inline constexpr Tag PosReqStatus = "729";
inline constexpr Tag SettlPrice = "730";
inline constexpr Tag TotNumTradeReports = "748";
inline constexpr Tag TradeRequestResult = "749";
inline constexpr Tag TradeRequestStatus = "750";
// What orders carry beyond side, quantity, type and price.
inline constexpr Tag ExecInst = "18";
// checkConfig (config.cpp) lets a session set this to 1, 2 or 3, or leave it empty.
inline constexpr Tag HandlInst = "21";
inline constexpr Tag SecurityIDSource = "22";
inline constexpr Tag SecurityID = "48";
inline constexpr Tag StopPx = "99";
inline constexpr Tag ExDestination = "100";
inline constexpr Tag MinQty = "110";
inline constexpr Tag MaxFloor = "111";
inline constexpr Tag ExpireTime = "126";
inline constexpr Tag ExpireDate = "432";

}  // namespace tag

namespace msgtype {

// Types are compared as text, and case counts.
inline constexpr std::string_view Heartbeat = "0";
inline constexpr std::string_view TestRequest = "1";
inline constexpr std::string_view ResendRequest = "2";
inline constexpr std::string_view Reject = "3";
inline constexpr std::string_view SequenceReset = "4";
inline constexpr std::string_view Logout = "5";
inline constexpr std::string_view Logon = "A";
// The same text as tag::BeginString, and the same C++ type, since Tag is another name for
// std::string_view. The compiler won't notice a tag passed where a message type is meant.
inline constexpr std::string_view ExecutionReport = "8";
inline constexpr std::string_view OrderCancelReject = "9";
inline constexpr std::string_view NewOrderSingle = "D";
inline constexpr std::string_view OrderCancelRequest = "F";
inline constexpr std::string_view OrderCancelReplaceRequest = "G";
inline constexpr std::string_view OrderStatusRequest = "H";
// Some types have two characters, so compare the whole value: a test of the first character would
// take "AN" for the Logon type "A".
inline constexpr std::string_view RequestForPositions = "AN";
inline constexpr std::string_view TradeCaptureReportRequest = "AD";
// Lower case; "X" is MarketDataIncrementalRefresh.
inline constexpr std::string_view SecurityListRequest = "x";
inline constexpr std::string_view SecurityList = "y";
inline constexpr std::string_view MarketDataRequest = "V";
inline constexpr std::string_view MarketDataSnapshotFullRefresh = "W";
inline constexpr std::string_view MarketDataIncrementalRefresh = "X";
inline constexpr std::string_view MarketDataRequestReject = "Y";
// Refuses a message for business reasons, where Reject ("3") reports a breach of the session
// rules. "J" would be another type.
inline constexpr std::string_view BusinessMessageReject = "j";
inline constexpr std::string_view RequestForPositionsAck = "AO";
inline constexpr std::string_view PositionReport = "AP";
inline constexpr std::string_view TradeCaptureReportRequestAck = "AQ";
inline constexpr std::string_view TradeCaptureReport = "AE";

}  // namespace msgtype
}  // namespace fix
