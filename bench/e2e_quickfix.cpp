/*
 * Drives a QuickFIX initiator against a loopback port and records when each application message
 * reaches the callback. runQuickFIX writes a data dictionary and a session configuration under the
 * run's directory, starts the initiator and blocks until the expected number of messages has been
 * counted or the timeout passes. Meanwhile QuickFIX calls fromApp on its own thread, so the
 * timestamps and the count are shared between two threads under one mutex. The results are copied
 * out before the initiator is stopped, and failures come back as text in the returned struct's
 * error.
 */
#include "bench/e2e_quickfix.h"

#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketInitiator.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bench/quickfix_app.h"

namespace benchcorpus {
namespace {

// QuickFIX rejects a tag seen twice unless a dictionary declares its group:
// the session messages and the two market data refreshes, loosely (unknown
// fields allowed, no enum checks).
const char kDictionary[] = R"(<fix major="4" minor="4" servicepack="0">
 <header>
  <field name="BeginString" required="Y"/><field name="BodyLength" required="Y"/>
  <field name="MsgType" required="Y"/><field name="SenderCompID" required="Y"/>
  <field name="TargetCompID" required="Y"/><field name="MsgSeqNum" required="Y"/>
  <field name="PossDupFlag" required="N"/><field name="SendingTime" required="Y"/>
  <field name="OrigSendingTime" required="N"/>
 </header>
 <trailer><field name="CheckSum" required="Y"/></trailer>
 <messages>
  <message name="Heartbeat" msgtype="0" msgcat="admin"><field name="TestReqID" required="N"/></message>
  <message name="TestRequest" msgtype="1" msgcat="admin"><field name="TestReqID" required="Y"/></message>
  <message name="ResendRequest" msgtype="2" msgcat="admin">
   <field name="BeginSeqNo" required="Y"/><field name="EndSeqNo" required="Y"/>
  </message>
  <message name="Reject" msgtype="3" msgcat="admin">
   <field name="RefSeqNum" required="Y"/><field name="RefTagID" required="N"/>
   <field name="RefMsgType" required="N"/><field name="SessionRejectReason" required="N"/>
   <field name="Text" required="N"/>
  </message>
  <message name="SequenceReset" msgtype="4" msgcat="admin">
   <field name="GapFillFlag" required="N"/><field name="NewSeqNo" required="Y"/>
  </message>
  <message name="Logout" msgtype="5" msgcat="admin"><field name="Text" required="N"/></message>
  <message name="Logon" msgtype="A" msgcat="admin">
   <field name="EncryptMethod" required="Y"/><field name="HeartBtInt" required="Y"/>
   <field name="ResetSeqNumFlag" required="N"/>
  </message>
  <message name="MarketDataSnapshotFullRefresh" msgtype="W" msgcat="app">
   <field name="MDReqID" required="N"/><field name="Symbol" required="N"/>
   <group name="NoMDEntries" required="Y">
    <field name="MDEntryType" required="Y"/><field name="MDEntryPx" required="N"/>
    <field name="MDEntrySize" required="N"/><field name="MDEntryPositionNo" required="N"/>
   </group>
  </message>
  <message name="MarketDataIncrementalRefresh" msgtype="X" msgcat="app">
   <field name="MDReqID" required="N"/>
   <group name="NoMDEntries" required="Y">
    <field name="MDUpdateAction" required="Y"/><field name="MDEntryType" required="N"/>
    <field name="Symbol" required="N"/><field name="MDEntryPx" required="N"/>
    <field name="MDEntrySize" required="N"/><field name="MDEntryID" required="N"/>
   </group>
  </message>
 </messages>
 <components></components>
 <fields>
  <field number="7" name="BeginSeqNo" type="SEQNUM"/>
  <field number="8" name="BeginString" type="STRING"/>
  <field number="9" name="BodyLength" type="LENGTH"/>
  <field number="10" name="CheckSum" type="STRING"/>
  <field number="16" name="EndSeqNo" type="SEQNUM"/>
  <field number="34" name="MsgSeqNum" type="SEQNUM"/>
  <field number="35" name="MsgType" type="STRING"/>
  <field number="36" name="NewSeqNo" type="SEQNUM"/>
  <field number="43" name="PossDupFlag" type="BOOLEAN"/>
  <field number="45" name="RefSeqNum" type="SEQNUM"/>
  <field number="49" name="SenderCompID" type="STRING"/>
  <field number="52" name="SendingTime" type="UTCTIMESTAMP"/>
  <field number="55" name="Symbol" type="STRING"/>
  <field number="56" name="TargetCompID" type="STRING"/>
  <field number="58" name="Text" type="STRING"/>
  <field number="98" name="EncryptMethod" type="INT"/>
  <field number="108" name="HeartBtInt" type="INT"/>
  <field number="112" name="TestReqID" type="STRING"/>
  <field number="122" name="OrigSendingTime" type="UTCTIMESTAMP"/>
  <field number="123" name="GapFillFlag" type="BOOLEAN"/>
  <field number="141" name="ResetSeqNumFlag" type="BOOLEAN"/>
  <field number="262" name="MDReqID" type="STRING"/>
  <field number="268" name="NoMDEntries" type="NUMINGROUP"/>
  <field number="269" name="MDEntryType" type="CHAR"/>
  <field number="270" name="MDEntryPx" type="PRICE"/>
  <field number="271" name="MDEntrySize" type="QTY"/>
  <field number="278" name="MDEntryID" type="STRING"/>
  <field number="279" name="MDUpdateAction" type="CHAR"/>
  <field number="290" name="MDEntryPositionNo" type="INT"/>
  <field number="371" name="RefTagID" type="INT"/>
  <field number="372" name="RefMsgType" type="STRING"/>
  <field number="373" name="SessionRejectReason" type="INT"/>
 </fields>
</fix>
)";

// Turns QuickFIX callbacks into one arrival time per message, indexed by sequence number so that
// it lines up with the sender's list of send times.
class CountingApp : public QuietApplication {
 public:
  // The vector's size doubles as the expected message count, so it must not change later. A slot
  // left at the default time point means that message never arrived, and the latency calculation
  // skips it.
  explicit CountingApp(long n) : taken_(static_cast<size_t>(n)) {}

  void fromApp(const FIX::Message& m,
               const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                            FIX::IncorrectTagValue,
                                            FIX::UnsupportedMessageType) override {
    // The clock is read first, so the field lookup and any wait for the mutex stay out of the
    // measured latency.
    const auto now = std::chrono::steady_clock::now();
    FIX::MsgSeqNum seq;
    m.getHeader().getField(seq);
    std::lock_guard<std::mutex> lock(mu_);
    // Sequence number 1 belongs to the Logon that opens the session, so number 2 maps to slot 0
    // and, with n = 40000, number 40001 maps to slot 39999.
    const long i = static_cast<long>(seq.getValue()) - 2;
    // A number outside the range stores no time, yet the message still counts and still moves
    // last_.
    if (i >= 0 && i < static_cast<long>(taken_.size())) taken_[static_cast<size_t>(i)] = now;
    last_ = now;
    // Equality makes this fire once, on the nth message, rather than on each one after it.
    if (++count_ == static_cast<long>(taken_.size())) done_.notify_all();
  }

  // The predicate is checked under the lock before sleeping, so a run that finishes before this
  // call is not missed, and n = 0 returns at once. False means the timeout passed first.
  bool waitAll(int timeoutSec) {
    std::unique_lock<std::mutex> lock(mu_);
    return done_.wait_for(lock, std::chrono::seconds(timeoutSec),
                          [&] { return count_ == static_cast<long>(taken_.size()); });
  }
  // Takes the lock because after a timeout the initiator is still running and fromApp may be
  // writing these fields.
  void result(QuickFIXRun& r) {
    std::lock_guard<std::mutex> lock(mu_);
    r.messages = count_;
    r.last = last_;
    r.taken = taken_;
  }

 private:
  // Guards count_, last_ and taken_.
  std::mutex mu_;
  std::condition_variable done_;
  long count_ = 0;
  SteadyTime last_;
  std::vector<SteadyTime> taken_;
};

}  // namespace

QuickFIXRun runQuickFIX(int port, const std::string& dir, long n, int timeoutSec) {
  QuickFIXRun r;
  ::mkdir(dir.c_str(), 0755);
  const std::string dictPath = dir + "/FIX44.xml";
  {
    // The enclosing block closes the stream, which flushes the dictionary to disk before QuickFIX
    // loads it by path.
    std::ofstream out(dictPath, std::ios::trunc);
    out << kDictionary;
    // The result of mkdir is ignored: an existing directory is fine, and one that could not be
    // created shows up here as a failed open.
    if (!out) {
      r.error = dictPath + ": cannot write";
      return r;
    }
  }
  std::stringstream cfg;
  // Equal start and end times keep the session open around the clock. CheckLatency=N stops
  // QuickFIX from rejecting messages whose SendingTime is far from the current time. The store
  // keeps sequence numbers between runs, so each run needs a directory of its own.
  cfg << "[DEFAULT]\nConnectionType=initiator\nReconnectInterval=60\nHeartBtInt=30\n"
      << "StartTime=00:00:00\nEndTime=00:00:00\nCheckLatency=N\n"
      << "UseDataDictionary=Y\nDataDictionary=" << dictPath << "\nAllowUnknownMsgFields=Y\n"
      << "ValidateUserDefinedFields=N\nValidateFieldsHaveValues=Y\n"
      << "FileStorePath=" << dir << "/store\nFileLogPath=" << dir << "/log\n"
      << "SocketConnectHost=127.0.0.1\nSocketConnectPort=" << port << "\n"
      << "[SESSION]\nBeginString=FIX.4.4\nSenderCompID=RUZU2\nTargetCompID=RUZU\n";
  try {
    FIX::SessionSettings settings(cfg);
    // Declared before the initiator, which holds references to the application and both factories,
    // so they are destroyed after it.
    CountingApp app(n);
    FIX::FileStoreFactory store(settings);
    FIX::FileLogFactory log(settings);
    FIX::SocketInitiator initiator(app, store, settings, log);
    initiator.start();
    // The timeout also covers connecting and logging on, since start() returns without waiting for
    // either.
    if (!app.waitAll(timeoutSec)) r.error = "not every message arrived in time";
    app.result(r);
    // Appended after result() because the text needs the final count, for example "(39990 of
    // 40000)".
    if (!r.error.empty())
      r.error += " (" + std::to_string(r.messages) + " of " + std::to_string(n) + ")";
    // Forced, so QuickFIX does not wait for the counterparty to answer the Logout.
    initiator.stop(true);
  } catch (const std::exception& e) {
    // Bad settings or an unreadable dictionary arrive here as exceptions; if thrown before
    // result(), the counts and times keep their initial values.
    r.error = e.what();
  }
  return r;
}

}  // namespace benchcorpus
