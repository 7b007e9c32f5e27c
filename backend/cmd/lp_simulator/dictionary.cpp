#include "dictionary.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace lpsim {
namespace {

const char kDictionary[] = R"(<fix major="4" minor="4" servicepack="0">
 <header>
  <field name="BeginString" required="Y"/>
  <field name="BodyLength" required="Y"/>
  <field name="MsgType" required="Y"/>
  <field name="SenderCompID" required="Y"/>
  <field name="TargetCompID" required="Y"/>
  <field name="SenderSubID" required="N"/>
  <field name="TargetSubID" required="N"/>
  <field name="OnBehalfOfCompID" required="N"/>
  <field name="DeliverToCompID" required="N"/>
  <field name="MsgSeqNum" required="Y"/>
  <field name="PossDupFlag" required="N"/>
  <field name="PossResend" required="N"/>
  <field name="SendingTime" required="Y"/>
  <field name="OrigSendingTime" required="N"/>
  <field name="LastMsgSeqNumProcessed" required="N"/>
 </header>
 <trailer>
  <field name="CheckSum" required="Y"/>
 </trailer>
 <messages>
  <message name="Heartbeat" msgtype="0" msgcat="admin">
   <field name="TestReqID" required="N"/>
  </message>
  <message name="TestRequest" msgtype="1" msgcat="admin">
   <field name="TestReqID" required="Y"/>
  </message>
  <message name="ResendRequest" msgtype="2" msgcat="admin">
   <field name="BeginSeqNo" required="Y"/>
   <field name="EndSeqNo" required="Y"/>
  </message>
  <message name="Reject" msgtype="3" msgcat="admin">
   <field name="RefSeqNum" required="Y"/>
   <field name="RefTagID" required="N"/>
   <field name="RefMsgType" required="N"/>
   <field name="SessionRejectReason" required="N"/>
   <field name="Text" required="N"/>
  </message>
  <message name="SequenceReset" msgtype="4" msgcat="admin">
   <field name="GapFillFlag" required="N"/>
   <field name="NewSeqNo" required="Y"/>
  </message>
  <message name="Logout" msgtype="5" msgcat="admin">
   <field name="Text" required="N"/>
  </message>
  <message name="Logon" msgtype="A" msgcat="admin">
   <field name="EncryptMethod" required="Y"/>
   <field name="HeartBtInt" required="Y"/>
   <field name="ResetSeqNumFlag" required="N"/>
   <field name="NextExpectedMsgSeqNum" required="N"/>
   <field name="MaxMessageSize" required="N"/>
   <field name="TestMessageIndicator" required="N"/>
   <field name="Username" required="N"/>
   <field name="Password" required="N"/>
  </message>
  <message name="BusinessMessageReject" msgtype="j" msgcat="app">
   <field name="RefSeqNum" required="N"/>
   <field name="RefMsgType" required="Y"/>
   <field name="BusinessRejectRefID" required="N"/>
   <field name="BusinessRejectReason" required="Y"/>
   <field name="Text" required="N"/>
  </message>
  <message name="MarketDataRequest" msgtype="V" msgcat="app">
   <field name="MDReqID" required="Y"/>
   <field name="SubscriptionRequestType" required="Y"/>
   <field name="MarketDepth" required="Y"/>
   <field name="MDUpdateType" required="N"/>
   <field name="AggregatedBook" required="N"/>
   <group name="NoMDEntryTypes" required="Y">
    <field name="MDEntryType" required="Y"/>
   </group>
   <group name="NoRelatedSym" required="Y">
    <component name="Instrument" required="Y"/>
    <field name="Currency" required="N"/>
   </group>
  </message>
  <message name="MarketDataSnapshotFullRefresh" msgtype="W" msgcat="app">
   <field name="MDReqID" required="N"/>
   <component name="Instrument" required="Y"/>
   <group name="NoMDEntries" required="Y">
    <field name="MDEntryType" required="Y"/>
    <field name="MDEntryPx" required="N"/>
    <field name="MDEntrySize" required="N"/>
   </group>
  </message>
  <message name="MarketDataIncrementalRefresh" msgtype="X" msgcat="app">
   <field name="MDReqID" required="N"/>
   <group name="NoMDEntries" required="Y">
    <field name="MDUpdateAction" required="Y"/>
    <field name="MDEntryType" required="N"/>
    <component name="Instrument" required="N"/>
    <field name="MDEntryPx" required="N"/>
    <field name="MDEntrySize" required="N"/>
   </group>
  </message>
  <message name="MarketDataRequestReject" msgtype="Y" msgcat="app">
   <field name="MDReqID" required="Y"/>
   <field name="MDReqRejReason" required="N"/>
   <field name="Text" required="N"/>
  </message>
  <message name="NewOrderSingle" msgtype="D" msgcat="app">
   <field name="ClOrdID" required="Y"/>
   <component name="OrderTerms" required="Y"/>
  </message>
  <message name="OrderCancelRequest" msgtype="F" msgcat="app">
   <field name="OrigClOrdID" required="Y"/>
   <field name="OrderID" required="N"/>
   <field name="ClOrdID" required="Y"/>
   <field name="SecondaryClOrdID" required="N"/>
   <field name="ClOrdLinkID" required="N"/>
   <field name="Account" required="N"/>
   <field name="AcctIDSource" required="N"/>
   <field name="AccountType" required="N"/>
   <component name="Parties" required="N"/>
   <component name="Instrument" required="Y"/>
   <field name="Side" required="Y"/>
   <field name="TransactTime" required="Y"/>
   <component name="OrderQtyData" required="N"/>
   <field name="Text" required="N"/>
  </message>
  <message name="OrderCancelReplaceRequest" msgtype="G" msgcat="app">
   <field name="OrderID" required="N"/>
   <field name="OrigClOrdID" required="Y"/>
   <field name="ClOrdID" required="Y"/>
   <component name="OrderTerms" required="Y"/>
  </message>
  <message name="OrderStatusRequest" msgtype="H" msgcat="app">
   <field name="OrderID" required="N"/>
   <field name="ClOrdID" required="Y"/>
   <field name="SecondaryClOrdID" required="N"/>
   <field name="ClOrdLinkID" required="N"/>
   <component name="Parties" required="N"/>
   <field name="OrdStatusReqID" required="N"/>
   <field name="Account" required="N"/>
   <field name="AcctIDSource" required="N"/>
   <component name="Instrument" required="Y"/>
   <field name="Side" required="Y"/>
  </message>
  <message name="ExecutionReport" msgtype="8" msgcat="app">
   <field name="OrderID" required="Y"/>
   <field name="ClOrdID" required="N"/>
   <field name="OrigClOrdID" required="N"/>
   <field name="OrdStatusReqID" required="N"/>
   <field name="ExecID" required="Y"/>
   <field name="ExecType" required="Y"/>
   <field name="OrdStatus" required="Y"/>
   <field name="OrdRejReason" required="N"/>
   <field name="Account" required="N"/>
   <component name="Instrument" required="Y"/>
   <field name="Side" required="Y"/>
   <component name="OrderQtyData" required="N"/>
   <field name="OrdType" required="N"/>
   <field name="Price" required="N"/>
   <field name="TimeInForce" required="N"/>
   <field name="LastQty" required="N"/>
   <field name="LastPx" required="N"/>
   <field name="LeavesQty" required="Y"/>
   <field name="CumQty" required="Y"/>
   <field name="AvgPx" required="Y"/>
   <field name="TransactTime" required="N"/>
   <field name="Text" required="N"/>
  </message>
  <message name="OrderCancelReject" msgtype="9" msgcat="app">
   <field name="OrderID" required="Y"/>
   <field name="ClOrdID" required="Y"/>
   <field name="OrigClOrdID" required="Y"/>
   <field name="OrdStatus" required="Y"/>
   <field name="Account" required="N"/>
   <field name="TransactTime" required="N"/>
   <field name="CxlRejResponseTo" required="Y"/>
   <field name="CxlRejReason" required="N"/>
   <field name="Text" required="N"/>
  </message>
  <message name="RequestForPositions" msgtype="AN" msgcat="app">
   <field name="PosReqID" required="Y"/>
   <field name="PosReqType" required="Y"/>
   <field name="SubscriptionRequestType" required="N"/>
   <component name="Parties" required="N"/>
   <field name="Account" required="Y"/>
   <field name="AcctIDSource" required="N"/>
   <field name="AccountType" required="Y"/>
   <component name="Instrument" required="N"/>
   <field name="Currency" required="N"/>
   <field name="ClearingBusinessDate" required="Y"/>
   <field name="SettlSessID" required="N"/>
   <field name="SettlSessSubID" required="N"/>
   <field name="TransactTime" required="Y"/>
   <field name="ResponseTransportType" required="N"/>
   <field name="ResponseDestination" required="N"/>
   <field name="Text" required="N"/>
  </message>
  <message name="RequestForPositionsAck" msgtype="AO" msgcat="app">
   <field name="PosMaintRptID" required="Y"/>
   <field name="PosReqID" required="N"/>
   <field name="TotalNumPosReports" required="N"/>
   <field name="PosReqResult" required="Y"/>
   <field name="PosReqStatus" required="Y"/>
   <field name="Account" required="Y"/>
   <field name="AccountType" required="Y"/>
   <field name="Text" required="N"/>
  </message>
  <message name="PositionReport" msgtype="AP" msgcat="app">
   <field name="PosMaintRptID" required="Y"/>
   <field name="PosReqID" required="N"/>
   <field name="TotalNumPosReports" required="N"/>
   <field name="PosReqResult" required="Y"/>
   <field name="ClearingBusinessDate" required="Y"/>
   <field name="Account" required="Y"/>
   <field name="AccountType" required="Y"/>
   <component name="Instrument" required="N"/>
   <field name="SettlPrice" required="Y"/>
   <field name="SettlPriceType" required="Y"/>
   <field name="PriorSettlPrice" required="Y"/>
   <group name="NoPositions" required="Y">
    <field name="PosType" required="N"/>
    <field name="LongQty" required="N"/>
    <field name="ShortQty" required="N"/>
   </group>
  </message>
  <message name="TradeCaptureReportRequest" msgtype="AD" msgcat="app">
   <field name="TradeRequestID" required="Y"/>
   <field name="TradeRequestType" required="Y"/>
   <field name="SubscriptionRequestType" required="N"/>
   <field name="TradeReportID" required="N"/>
   <field name="ExecID" required="N"/>
   <field name="OrderID" required="N"/>
   <field name="ClOrdID" required="N"/>
   <component name="Parties" required="N"/>
   <component name="Instrument" required="N"/>
   <group name="NoDates" required="N">
    <field name="TradeDate" required="N"/>
    <field name="TransactTime" required="N"/>
   </group>
   <field name="ClearingBusinessDate" required="N"/>
   <field name="TradingSessionID" required="N"/>
   <field name="Side" required="N"/>
   <field name="ResponseTransportType" required="N"/>
   <field name="ResponseDestination" required="N"/>
   <field name="Text" required="N"/>
  </message>
  <message name="TradeCaptureReportRequestAck" msgtype="AQ" msgcat="app">
   <field name="TradeRequestID" required="Y"/>
   <field name="TradeRequestType" required="Y"/>
   <field name="SubscriptionRequestType" required="N"/>
   <field name="TotNumTradeReports" required="N"/>
   <field name="TradeRequestResult" required="Y"/>
   <field name="TradeRequestStatus" required="Y"/>
   <field name="Text" required="N"/>
  </message>
  <message name="TradeCaptureReport" msgtype="AE" msgcat="app">
   <field name="TradeReportID" required="Y"/>
   <field name="TradeRequestID" required="N"/>
   <field name="TotNumTradeReports" required="N"/>
   <field name="PreviouslyReported" required="Y"/>
   <component name="Instrument" required="Y"/>
   <field name="LastQty" required="Y"/>
   <field name="LastPx" required="Y"/>
   <field name="TradeDate" required="Y"/>
   <field name="TransactTime" required="Y"/>
   <field name="ExecID" required="N"/>
   <group name="NoSides" required="Y">
    <field name="Side" required="Y"/>
    <field name="OrderID" required="Y"/>
    <field name="ClOrdID" required="N"/>
    <field name="Account" required="N"/>
   </group>
  </message>
  <message name="SecurityListRequest" msgtype="x" msgcat="app">
   <field name="SecurityReqID" required="Y"/>
   <field name="SecurityListRequestType" required="Y"/>
   <component name="Instrument" required="N"/>
   <field name="Currency" required="N"/>
   <field name="Text" required="N"/>
   <field name="TradingSessionID" required="N"/>
   <field name="SubscriptionRequestType" required="N"/>
  </message>
  <message name="SecurityList" msgtype="y" msgcat="app">
   <field name="SecurityReqID" required="Y"/>
   <field name="SecurityResponseID" required="Y"/>
   <field name="SecurityRequestResult" required="Y"/>
   <field name="TotNoRelatedSym" required="N"/>
   <field name="LastFragment" required="N"/>
   <field name="Text" required="N"/>
   <group name="NoRelatedSym" required="N">
    <component name="Instrument" required="Y"/>
    <field name="Currency" required="N"/>
   </group>
  </message>
 </messages>
 <components>
  <!-- What a NewOrderSingle and an OrderCancelReplaceRequest both carry. -->
  <component name="OrderTerms">
   <field name="SecondaryClOrdID" required="N"/>
   <field name="ClOrdLinkID" required="N"/>
   <component name="Parties" required="N"/>
   <field name="Account" required="N"/>
   <field name="AcctIDSource" required="N"/>
   <field name="AccountType" required="N"/>
   <field name="SettlType" required="N"/>
   <field name="SettlDate" required="N"/>
   <field name="HandlInst" required="N"/>
   <field name="ExecInst" required="N"/>
   <field name="MinQty" required="N"/>
   <field name="MaxFloor" required="N"/>
   <field name="ExDestination" required="N"/>
   <component name="Instrument" required="Y"/>
   <field name="Side" required="Y"/>
   <field name="TransactTime" required="Y"/>
   <component name="OrderQtyData" required="Y"/>
   <field name="OrdType" required="Y"/>
   <field name="Price" required="N"/>
   <field name="StopPx" required="N"/>
   <field name="Currency" required="N"/>
   <field name="TimeInForce" required="N"/>
   <field name="EffectiveTime" required="N"/>
   <field name="ExpireDate" required="N"/>
   <field name="ExpireTime" required="N"/>
   <field name="OrderCapacity" required="N"/>
   <field name="ForexReq" required="N"/>
   <field name="SettlCurrency" required="N"/>
   <field name="Text" required="N"/>
  </component>
  <component name="Instrument">
   <field name="Symbol" required="Y"/>
   <field name="SymbolSfx" required="N"/>
   <field name="SecurityID" required="N"/>
   <field name="SecurityIDSource" required="N"/>
   <field name="Product" required="N"/>
   <field name="SecurityType" required="N"/>
   <field name="SecurityExchange" required="N"/>
   <field name="Issuer" required="N"/>
   <field name="SecurityDesc" required="N"/>
  </component>
  <component name="Parties">
   <group name="NoPartyIDs" required="N">
    <field name="PartyID" required="N"/>
    <field name="PartyIDSource" required="N"/>
    <field name="PartyRole" required="N"/>
   </group>
  </component>
  <component name="OrderQtyData">
   <field name="OrderQty" required="N"/>
  </component>
 </components>
 <fields>
  <field number="1" name="Account" type="STRING"/>
  <field number="6" name="AvgPx" type="PRICE"/>
  <field number="7" name="BeginSeqNo" type="SEQNUM"/>
  <field number="8" name="BeginString" type="STRING"/>
  <field number="9" name="BodyLength" type="LENGTH"/>
  <field number="10" name="CheckSum" type="STRING"/>
  <field number="11" name="ClOrdID" type="STRING"/>
  <field number="14" name="CumQty" type="QTY"/>
  <field number="15" name="Currency" type="CURRENCY"/>
  <field number="16" name="EndSeqNo" type="SEQNUM"/>
  <field number="17" name="ExecID" type="STRING"/>
  <field number="18" name="ExecInst" type="MULTIPLEVALUESTRING"/>
  <field number="21" name="HandlInst" type="CHAR">
   <value enum="1" description="AUTOMATED_EXECUTION_NO_INTERVENTION"/>
   <value enum="2" description="AUTOMATED_EXECUTION_INTERVENTION_OK"/>
   <value enum="3" description="MANUAL_ORDER"/>
  </field>
  <field number="22" name="SecurityIDSource" type="STRING"/>
  <field number="31" name="LastPx" type="PRICE"/>
  <field number="32" name="LastQty" type="QTY"/>
  <field number="34" name="MsgSeqNum" type="SEQNUM"/>
  <field number="35" name="MsgType" type="STRING"/>
  <field number="36" name="NewSeqNo" type="SEQNUM"/>
  <field number="37" name="OrderID" type="STRING"/>
  <field number="38" name="OrderQty" type="QTY"/>
  <field number="39" name="OrdStatus" type="CHAR"/>
  <field number="40" name="OrdType" type="CHAR">
   <value enum="1" description="MARKET"/>
   <value enum="2" description="LIMIT"/>
   <value enum="3" description="STOP"/>
   <value enum="4" description="STOP_LIMIT"/>
   <value enum="6" description="WITH_OR_WITHOUT"/>
   <value enum="7" description="LIMIT_OR_BETTER"/>
   <value enum="8" description="LIMIT_WITH_OR_WITHOUT"/>
   <value enum="9" description="ON_BASIS"/>
   <value enum="D" description="PREVIOUSLY_QUOTED"/>
   <value enum="E" description="PREVIOUSLY_INDICATED"/>
   <value enum="G" description="FOREX_SWAP"/>
   <value enum="I" description="FUNARI"/>
   <value enum="J" description="MARKET_IF_TOUCHED"/>
   <value enum="K" description="MARKET_WITH_LEFTOVER_AS_LIMIT"/>
   <value enum="L" description="PREVIOUS_FUND_VALUATION_POINT"/>
   <value enum="M" description="NEXT_FUND_VALUATION_POINT"/>
   <value enum="P" description="PEGGED"/>
  </field>
  <field number="41" name="OrigClOrdID" type="STRING"/>
  <field number="43" name="PossDupFlag" type="BOOLEAN"/>
  <field number="44" name="Price" type="PRICE"/>
  <field number="45" name="RefSeqNum" type="SEQNUM"/>
  <field number="48" name="SecurityID" type="STRING"/>
  <field number="49" name="SenderCompID" type="STRING"/>
  <field number="50" name="SenderSubID" type="STRING"/>
  <field number="52" name="SendingTime" type="UTCTIMESTAMP"/>
  <field number="54" name="Side" type="CHAR">
   <value enum="1" description="BUY"/>
   <value enum="2" description="SELL"/>
   <value enum="3" description="BUY_MINUS"/>
   <value enum="4" description="SELL_PLUS"/>
   <value enum="5" description="SELL_SHORT"/>
   <value enum="6" description="SELL_SHORT_EXEMPT"/>
   <value enum="7" description="UNDISCLOSED"/>
   <value enum="8" description="CROSS"/>
   <value enum="9" description="CROSS_SHORT"/>
   <value enum="A" description="CROSS_SHORT_EXEMPT"/>
   <value enum="B" description="AS_DEFINED"/>
   <value enum="C" description="OPPOSITE"/>
   <value enum="D" description="SUBSCRIBE"/>
   <value enum="E" description="REDEEM"/>
   <value enum="F" description="LEND"/>
   <value enum="G" description="BORROW"/>
  </field>
  <field number="55" name="Symbol" type="STRING"/>
  <field number="56" name="TargetCompID" type="STRING"/>
  <field number="57" name="TargetSubID" type="STRING"/>
  <field number="58" name="Text" type="STRING"/>
  <field number="59" name="TimeInForce" type="CHAR">
   <value enum="0" description="DAY"/>
   <value enum="1" description="GOOD_TILL_CANCEL"/>
   <value enum="2" description="AT_THE_OPENING"/>
   <value enum="3" description="IMMEDIATE_OR_CANCEL"/>
   <value enum="4" description="FILL_OR_KILL"/>
   <value enum="5" description="GOOD_TILL_CROSSING"/>
   <value enum="6" description="GOOD_TILL_DATE"/>
   <value enum="7" description="AT_THE_CLOSE"/>
  </field>
  <field number="60" name="TransactTime" type="UTCTIMESTAMP"/>
  <field number="63" name="SettlType" type="CHAR"/>
  <field number="64" name="SettlDate" type="LOCALMKTDATE"/>
  <field number="65" name="SymbolSfx" type="STRING"/>
  <field number="75" name="TradeDate" type="LOCALMKTDATE"/>
  <field number="97" name="PossResend" type="BOOLEAN"/>
  <field number="98" name="EncryptMethod" type="INT"/>
  <field number="99" name="StopPx" type="PRICE"/>
  <field number="100" name="ExDestination" type="EXCHANGE"/>
  <field number="102" name="CxlRejReason" type="INT"/>
  <field number="103" name="OrdRejReason" type="INT"/>
  <field number="106" name="Issuer" type="STRING"/>
  <field number="107" name="SecurityDesc" type="STRING"/>
  <field number="108" name="HeartBtInt" type="INT"/>
  <field number="110" name="MinQty" type="QTY"/>
  <field number="111" name="MaxFloor" type="QTY"/>
  <field number="112" name="TestReqID" type="STRING"/>
  <field number="115" name="OnBehalfOfCompID" type="STRING"/>
  <field number="120" name="SettlCurrency" type="CURRENCY"/>
  <field number="121" name="ForexReq" type="BOOLEAN"/>
  <field number="122" name="OrigSendingTime" type="UTCTIMESTAMP"/>
  <field number="123" name="GapFillFlag" type="BOOLEAN"/>
  <field number="126" name="ExpireTime" type="UTCTIMESTAMP"/>
  <field number="128" name="DeliverToCompID" type="STRING"/>
  <field number="141" name="ResetSeqNumFlag" type="BOOLEAN"/>
  <field number="146" name="NoRelatedSym" type="NUMINGROUP"/>
  <field number="150" name="ExecType" type="CHAR"/>
  <field number="151" name="LeavesQty" type="QTY"/>
  <field number="167" name="SecurityType" type="STRING"/>
  <field number="168" name="EffectiveTime" type="UTCTIMESTAMP"/>
  <field number="207" name="SecurityExchange" type="EXCHANGE"/>
  <field number="262" name="MDReqID" type="STRING"/>
  <field number="263" name="SubscriptionRequestType" type="CHAR">
   <value enum="0" description="SNAPSHOT"/>
   <value enum="1" description="SNAPSHOT_PLUS_UPDATES"/>
   <value enum="2" description="DISABLE_PREVIOUS_SNAPSHOT_PLUS_UPDATE_REQUEST"/>
  </field>
  <field number="264" name="MarketDepth" type="INT"/>
  <field number="265" name="MDUpdateType" type="INT"/>
  <field number="266" name="AggregatedBook" type="BOOLEAN"/>
  <field number="267" name="NoMDEntryTypes" type="NUMINGROUP"/>
  <field number="268" name="NoMDEntries" type="NUMINGROUP"/>
  <field number="269" name="MDEntryType" type="CHAR"/>
  <field number="270" name="MDEntryPx" type="PRICE"/>
  <field number="271" name="MDEntrySize" type="QTY"/>
  <field number="279" name="MDUpdateAction" type="CHAR"/>
  <field number="281" name="MDReqRejReason" type="CHAR"/>
  <field number="320" name="SecurityReqID" type="STRING"/>
  <field number="322" name="SecurityResponseID" type="STRING"/>
  <field number="336" name="TradingSessionID" type="STRING"/>
  <field number="369" name="LastMsgSeqNumProcessed" type="SEQNUM"/>
  <field number="371" name="RefTagID" type="INT"/>
  <field number="372" name="RefMsgType" type="STRING"/>
  <field number="373" name="SessionRejectReason" type="INT"/>
  <field number="379" name="BusinessRejectRefID" type="STRING"/>
  <field number="380" name="BusinessRejectReason" type="INT"/>
  <field number="383" name="MaxMessageSize" type="LENGTH"/>
  <field number="393" name="TotNoRelatedSym" type="INT"/>
  <field number="432" name="ExpireDate" type="LOCALMKTDATE"/>
  <field number="434" name="CxlRejResponseTo" type="CHAR"/>
  <field number="447" name="PartyIDSource" type="CHAR"/>
  <field number="448" name="PartyID" type="STRING"/>
  <field number="452" name="PartyRole" type="INT"/>
  <field number="453" name="NoPartyIDs" type="NUMINGROUP"/>
  <field number="460" name="Product" type="INT"/>
  <field number="464" name="TestMessageIndicator" type="BOOLEAN"/>
  <field number="526" name="SecondaryClOrdID" type="STRING"/>
  <field number="528" name="OrderCapacity" type="CHAR"/>
  <field number="552" name="NoSides" type="NUMINGROUP"/>
  <field number="553" name="Username" type="STRING"/>
  <field number="554" name="Password" type="STRING"/>
  <field number="559" name="SecurityListRequestType" type="INT">
   <value enum="0" description="SYMBOL"/>
   <value enum="1" description="SECURITYTYPE_AND_OR_CFICODE"/>
   <value enum="2" description="PRODUCT"/>
   <value enum="3" description="TRADINGSESSIONID"/>
   <value enum="4" description="ALL_SECURITIES"/>
  </field>
  <field number="560" name="SecurityRequestResult" type="INT"/>
  <field number="568" name="TradeRequestID" type="STRING"/>
  <field number="569" name="TradeRequestType" type="INT">
   <value enum="0" description="ALL_TRADES"/>
   <value enum="1" description="MATCHED_TRADES_MATCHING_CRITERIA_PROVIDED_ON_REQUEST"/>
   <value enum="2" description="UNMATCHED_TRADES_THAT_MATCH_CRITERIA"/>
   <value enum="3" description="UNREPORTED_TRADES_THAT_MATCH_CRITERIA"/>
   <value enum="4" description="ADVISORIES_THAT_MATCH_CRITERIA"/>
  </field>
  <field number="570" name="PreviouslyReported" type="BOOLEAN"/>
  <field number="571" name="TradeReportID" type="STRING"/>
  <field number="580" name="NoDates" type="NUMINGROUP"/>
  <field number="581" name="AccountType" type="INT">
   <value enum="1" description="ACCOUNT_IS_CARRIED_ON_CUSTOMER_SIDE_OF_BOOKS"/>
   <value enum="2" description="ACCOUNT_IS_CARRIED_ON_NON_CUSTOMER_SIDE_OF_BOOKS"/>
   <value enum="3" description="HOUSE_TRADER"/>
   <value enum="4" description="FLOOR_TRADER"/>
   <value enum="6" description="ACCOUNT_IS_CARRIED_ON_NON_CUSTOMER_SIDE_OF_BOOKS_AND_IS_CROSS_MARGINED"/>
   <value enum="7" description="ACCOUNT_IS_HOUSE_TRADER_AND_IS_CROSS_MARGINED"/>
   <value enum="8" description="JOINT_BACKOFFICE_ACCOUNT"/>
  </field>
  <field number="583" name="ClOrdLinkID" type="STRING"/>
  <field number="660" name="AcctIDSource" type="INT"/>
  <field number="702" name="NoPositions" type="NUMINGROUP"/>
  <field number="703" name="PosType" type="STRING"/>
  <field number="704" name="LongQty" type="QTY"/>
  <field number="705" name="ShortQty" type="QTY"/>
  <field number="710" name="PosReqID" type="STRING"/>
  <field number="715" name="ClearingBusinessDate" type="LOCALMKTDATE"/>
  <field number="716" name="SettlSessID" type="STRING"/>
  <field number="717" name="SettlSessSubID" type="STRING"/>
  <field number="721" name="PosMaintRptID" type="STRING"/>
  <field number="724" name="PosReqType" type="INT">
   <value enum="0" description="POSITIONS"/>
   <value enum="1" description="TRADES"/>
   <value enum="2" description="EXERCISES"/>
   <value enum="3" description="ASSIGNMENTS"/>
  </field>
  <field number="725" name="ResponseTransportType" type="INT"/>
  <field number="726" name="ResponseDestination" type="STRING"/>
  <field number="727" name="TotalNumPosReports" type="INT"/>
  <field number="728" name="PosReqResult" type="INT"/>
  <field number="729" name="PosReqStatus" type="INT"/>
  <field number="730" name="SettlPrice" type="PRICE"/>
  <field number="731" name="SettlPriceType" type="INT"/>
  <field number="734" name="PriorSettlPrice" type="PRICE"/>
  <field number="748" name="TotNumTradeReports" type="INT"/>
  <field number="749" name="TradeRequestResult" type="INT"/>
  <field number="750" name="TradeRequestStatus" type="INT"/>
  <field number="789" name="NextExpectedMsgSeqNum" type="SEQNUM"/>
  <field number="790" name="OrdStatusReqID" type="STRING"/>
  <field number="893" name="LastFragment" type="BOOLEAN"/>
 </fields>
</fix>
)";

}  // namespace

std::string writeDictionary(const std::string& dir, std::string& err) {
  const std::string path = dir + "/lp_simulator_FIX44.xml";
  std::ofstream out(path, std::ios::trunc);
  out << kDictionary;
  out.close();
  if (!out) {
    err = path + ": " + std::strerror(errno);
    return "";
  }
  return path;
}

}  // namespace lpsim
