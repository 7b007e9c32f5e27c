// A venue for the interop tests, on QuickFIX as acceptor: it checks what it
// receives against the data dictionary it is given (a venue's own fields
// and messages declared there, unknown fields refused), takes a Logon only
// with the right second password (field 5001, SecondPassword), and answers
// its own VenueStatusRequest (U1) with a VenueStatus (U2). Each message it
// takes is written to standard error as one "[VENUE] " line.
//
//   venue_acceptor <port> <data dir> <dictionary> <second password>
#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketAcceptor.h>
#include <signal.h>

#include <iostream>
#include <mutex>
#include <string>

namespace {

const int kSecondPassword = 5001;
const int kDeskID = 5010;
const int kVenueReqID = 5020;
const int kVenueState = 5021;

// Callbacks run on the acceptor's thread while main logs from its own, so one lock covers a whole
// line and its pieces never mix with another's.
std::mutex logMu;

void venueLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMu);
  std::cerr << "[VENUE] " << line << std::endl;
}

// getField throws FieldNotFound when the tag is absent. Testing first lets an optional field be
// logged or compared without that exception.
std::string fieldOr(const FIX::FieldMap& map, int tag, const std::string& otherwise) {
  return map.isSetField(tag) ? map.getField(tag) : otherwise;
}

class Venue : public FIX::Application {
 public:
  explicit Venue(std::string secondPassword) : secondPassword_(std::move(secondPassword)) {}

  void onCreate(const FIX::SessionID&) override {}
  void onLogon(const FIX::SessionID& id) override {
    venueLog("Logon " + id.getTargetCompID().getValue());
  }
  void onLogout(const FIX::SessionID&) override {}
  void toAdmin(FIX::Message&, const FIX::SessionID&) override {}
  void toApp(FIX::Message&, const FIX::SessionID&) throw(FIX::DoNotSend) override {}

  // Runs for each session-level message received. Only Reject and Logon matter here; a Heartbeat,
  // for example, falls through to the early return. An exception outside the listed types would
  // end the process, so a new throw needs its type added here and allowed by the base class.
  void fromAdmin(const FIX::Message& message,
                 const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                              FIX::IncorrectTagValue, FIX::RejectLogon) override {
    const std::string& type = message.getHeader().getField(FIX::FIELD::MsgType);
    if (type == FIX::MsgType_Reject) {
      venueLog("Reject received: " + fieldOr(message, FIX::FIELD::Text, ""));
    }
    if (type != FIX::MsgType_Logon) return;
    if (fieldOr(message, kSecondPassword, "") != secondPassword_) {
      venueLog("Logon refused: wrong second password");
      // The exception is what refuses the session: QuickFIX answers it with a Logout and drops the
      // connection, so onLogon is not reached.
      throw FIX::RejectLogon("wrong second password");
    }
    venueLog("Logon with the second password");
  }

  void fromApp(const FIX::Message& message,
               const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                               FIX::IncorrectTagValue,
                                               FIX::UnsupportedMessageType) override {
    const std::string& type = message.getHeader().getField(FIX::FIELD::MsgType);
    if (type == FIX::MsgType_NewOrderSingle) {
      // ClOrdID, OrdType and DeskID are read with getField: if one is missing, FieldNotFound
      // leaves before anything is logged and QuickFIX answers with a reject. StopPx and
      // ExDestination may be absent and are then logged as empty.
      venueLog("NewOrderSingle ClOrdID=" + message.getField(FIX::FIELD::ClOrdID) +
               " OrdType=" + message.getField(FIX::FIELD::OrdType) + " StopPx=" +
               fieldOr(message, FIX::FIELD::StopPx, "") + " DeskID=" + message.getField(kDeskID) +
               " ExDestination=" + fieldOr(message, FIX::FIELD::ExDestination, ""));
      return;
    }
    if (type == "U1") {
      const std::string reqID = message.getField(kVenueReqID);
      venueLog("VenueStatusRequest VenueReqID=" + reqID);
      FIX::Message answer;
      answer.getHeader().setField(FIX::MsgType("U2"));
      // The request's own ID goes back so that the asker can match the answer. The CompIDs and
      // sequence number are filled in by the session that sendToTarget finds by id.
      answer.setField(kVenueReqID, reqID);
      answer.setField(kVenueState, "OPEN");
      FIX::Session::sendToTarget(answer, id);
      return;
    }
    // Returning normally matters: throwing here would answer a reject with another reject.
    if (type == FIX::MsgType_BusinessMessageReject) {
      venueLog("BusinessMessageReject received: " + fieldOr(message, FIX::FIELD::Text, ""));
      return;
    }
    venueLog("Unsupported message type " + type);
    // QuickFIX turns this into a BusinessMessageReject to the sender.
    throw FIX::UnsupportedMessageType();
  }

 private:
  const std::string secondPassword_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: venue_acceptor <port> <data dir> <dictionary> <second password>\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Must come before the acceptor starts its thread, which inherits this mask. Left unblocked,
  // either signal would take its default action and end the process before sigwait could return
  // and stop() could run.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    FIX::Dictionary defaults;
    defaults.setString(FIX::CONNECTION_TYPE, "acceptor");
    defaults.setInt(FIX::SOCKET_ACCEPT_PORT, std::stoi(argv[1]));
    defaults.setBool(FIX::SOCKET_REUSE_ADDRESS, true);
    defaults.setString(FIX::FILE_STORE_PATH, argv[2]);
    defaults.setString(FIX::FILE_LOG_PATH, argv[2]);
    // Equal start and end times make a session that lasts the whole day.
    defaults.setString(FIX::START_TIME, "00:00:00");
    defaults.setString(FIX::END_TIME, "00:00:00");
    defaults.setBool(FIX::USE_DATA_DICTIONARY, true);
    defaults.setString(FIX::DATA_DICTIONARY, argv[3]);
    // A venue's dictionary is the whole truth: every field, its own too, must
    // be declared for its message.
    defaults.setBool(FIX::VALIDATE_USER_DEFINED_FIELDS, true);
    defaults.setBool(FIX::ALLOW_UNKNOWN_MSG_FIELDS, false);
    defaults.setBool(FIX::VALIDATE_FIELDS_OUT_OF_ORDER, true);
    defaults.setBool(FIX::CHECK_LATENCY, false);
    FIX::SessionSettings settings;
    settings.set(defaults);
    // The IDs are seen from this side: RUZU is the sender, and the client logs on as RUZU2. The
    // empty dictionary leaves every setting to the defaults.
    settings.set(FIX::SessionID(FIX::BeginString_FIX44, "RUZU", "RUZU2"), FIX::Dictionary());

    // The acceptor keeps references to venue, store and log, so they are declared first and
    // destroyed after it.
    Venue venue(argv[4]);
    FIX::FileStoreFactory store(settings);
    FIX::FileLogFactory log(settings);
    FIX::SocketAcceptor acceptor(venue, store, settings, log);
    acceptor.start();
    // Written only once start() has returned without throwing, so it can serve as the signal that
    // clients may connect.
    venueLog(std::string("listening on port ") + argv[1]);
    int signal = 0;
    sigwait(&stop, &signal);
    acceptor.stop();
  } catch (const std::exception& e) {
    std::cerr << "venue_acceptor: cannot start: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
