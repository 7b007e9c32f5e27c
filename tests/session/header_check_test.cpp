// The header checks alone, without sockets: which answer each received
// message gets, with the reason, the tag at fault and the texts.
#include "fix/session/header_check.h"

#include <gtest/gtest.h>

#include <string>

#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "support/fix_text.h"

namespace fix::testing {
namespace {

using Answer = HeaderProblem::Answer;
using R = SessionRejectReason;

// 2026-12-16 12:00:00 UTC.
const Time kNow = *parseUTCTimestamp("20261216-12:00:00");

// One row of the table: a message, the rules it is checked under and the problem expected back.
// Rows are filled by position and may stop early, leaving the remaining members at their defaults,
// so a new member belongs at the end.
struct Case {
  const char* name;
  // Most rows build this with msg(). The BeginString row spells out the whole text, because msg()
  // has FIX.4.4 built in.
  std::string msg;               // '|' for SOH
  std::optional<Answer> answer;  // nullopt: no problem
  // Compared only when the answer is a Reject, with or without a Logout; the kLogout rows write {}
  // here just to reach the members after it.
  R reason{};
  // The number of the tag at fault, as text. It is compared for kLogout as well, for example 34
  // when MsgSeqNum is missing.
  std::string refTagID;
  // The short wording, which leaves the received value out: "Invalid MsgType", where detail says
  // "invalid MsgType ZZ".
  std::string text;
  // The longer wording, which quotes the received value where there is one. Control bytes must
  // come out escaped: a MsgSeqNum of 7 followed by byte 1B reads 7\x1B.
  std::string detail;
  // The limit is inclusive: with 120 s and kNow at 12:00:00, a SendingTime of 11:58:00 passes and
  // 11:57:59, 121 s off, does not. Zero switches the SendingTime check off, even for a value that
  // is no timestamp, but OrigSendingTime is still compared with SendingTime.
  std::chrono::seconds maxLatency{120};
};

// A message as the session receives it, with this header after 8 and 9
// and a body; 9 and 10 are not checked here.
std::string msg(std::string_view header, std::string_view body = "55=EURUSD|") {
  // Header and body are joined as they are, so each must end with '|' or its last value would run
  // into the next tag. A header tag passed in the body lands after the body tags, which is how the
  // repeated 52 is made.
  return "8=FIX.4.4|9=99|" + std::string(header) + std::string(body) + "10=000|";
}
// Its SendingTime is 30.123 s after kNow, so it passes under the default 120 s but would fail in a
// row that sets max_latency to 10 s.
constexpr std::string_view kGood = "35=W|49=RUZU|56=RUZU2|34=7|52=20261216-12:00:30.123|";

TEST(HeaderCheck, EachProblemGetsItsAnswer) {
  // Each faulty row breaks one rule, so the expected answer does not depend on which check runs
  // first. The row from the year 1700 is about 327 years from kNow, more than a signed 64-bit
  // count of nanoseconds can hold (about 292 years), so that distance has to be worked out in a
  // coarser unit.
  const Case cases[] = {
      {"a good message", msg(kGood), std::nullopt},
      {"time off but within max_latency", msg("35=0|49=A|56=B|34=7|52=20261216-11:58:00|"),
       std::nullopt},
      {"body tags may repeat", msg(kGood, "268=2|269=0|270=1|269=1|270=2|"), std::nullopt},
      {"hops group repeats", msg(kGood, "627=2|628=X|628=Y|"), std::nullopt},
      {"a Logon after the logon is FIX's own", msg("35=A|49=A|56=B|34=7|52=20261216-12:00:00|"),
       std::nullopt},
      {"max_latency 0: any time, even one that is no time",
       msg("35=0|49=A|56=B|34=7|52=yesterday|"),
       std::nullopt,
       {},
       "",
       "",
       "",
       std::chrono::seconds(0)},

      {"another BeginString",
       "8=FIX.4.2|9=5|35=0|49=A|56=B|34=7|52=20261216-12:00:00|10=000|",
       Answer::kLogout,
       {},
       "8",
       "Incorrect BeginString, expected FIX.4.4",
       "BeginString FIX.4.2 is not FIX.4.4"},
      {"no MsgSeqNum",
       msg("35=0|49=A|56=B|52=20261216-12:00:00|"),
       Answer::kLogout,
       {},
       "34",
       "MsgSeqNum (34) missing",
       "MsgSeqNum (34) missing"},
      {"empty MsgSeqNum",
       msg("35=0|49=A|56=B|34=|52=20261216-12:00:00|"),
       Answer::kLogout,
       {},
       "34",
       "MsgSeqNum (34) missing",
       "MsgSeqNum (34) missing"},
      {"MsgSeqNum not a number",
       msg("35=0|49=A|56=B|34=7\x1b|52=20261216-12:00:00|"),
       Answer::kLogout,
       {},
       "34",
       "MsgSeqNum (34) is not a number",
       "MsgSeqNum (34) is not a number: 7\\x1B"},

      {"header tag twice", msg("35=0|49=A|56=B|34=7|49=A|52=20261216-12:00:00|"), Answer::kReject,
       R::kTagAppearsMoreThanOnce, "49", "Tag appears more than once",
       "header tag 49 appears more than once"},
      {"header tag again in the body", msg(kGood, "55=X|52=20261216-12:00:00|"), Answer::kReject,
       R::kTagAppearsMoreThanOnce, "52", "Tag appears more than once",
       "header tag 52 appears more than once"},
      {"tag without a value", msg(kGood, "55=|"), Answer::kReject, R::kTagWithoutValue, "55",
       "Tag specified without a value", "tag 55 has no value"},
      {"no MsgType", msg("49=A|56=B|34=7|52=20261216-12:00:00|"), Answer::kReject,
       R::kRequiredTagMissing, "35", "Required tag missing", "required tag 35 missing"},
      {"no SenderCompID", msg("35=0|56=B|34=7|52=20261216-12:00:00|"), Answer::kReject,
       R::kRequiredTagMissing, "49", "Required tag missing", "required tag 49 missing"},
      {"no TargetCompID", msg("35=0|49=A|34=7|52=20261216-12:00:00|"), Answer::kReject,
       R::kRequiredTagMissing, "56", "Required tag missing", "required tag 56 missing"},
      {"no SendingTime", msg("35=0|49=A|56=B|34=7|"), Answer::kReject, R::kRequiredTagMissing, "52",
       "Required tag missing", "required tag 52 missing"},
      {"undefined MsgType", msg("35=ZZ|49=A|56=B|34=7|52=20261216-12:00:00|"), Answer::kReject,
       R::kInvalidMsgType, "35", "Invalid MsgType", "invalid MsgType ZZ"},
      {"MsgType of a later FIX version", msg("35=BI|49=A|56=B|34=7|52=20261216-12:00:00|"),
       Answer::kReject, R::kInvalidMsgType, "35", "Invalid MsgType", "invalid MsgType BI"},
      {"undefined MsgType shown escaped", msg("35=Z\n|49=A|56=B|34=7|52=20261216-12:00:00|"),
       Answer::kReject, R::kInvalidMsgType, "35", "Invalid MsgType", "invalid MsgType Z\\x0A"},
      {"PossDupFlag without OrigSendingTime", msg("35=8|49=A|56=B|34=7|43=Y|52=20261216-12:00:00|"),
       Answer::kReject, R::kRequiredTagMissing, "122", "Required tag missing",
       "PossDupFlag=Y without OrigSendingTime (122)"},
      {"PossDupFlag=N needs none", msg("35=8|49=A|56=B|34=7|43=N|52=20261216-12:00:00|"),
       std::nullopt},
      {"OrigSendingTime later than SendingTime",
       msg("35=8|49=A|56=B|34=7|43=Y|52=20261216-12:00:00|122=20261216-12:00:01|"), Answer::kReject,
       R::kSendingTimeAccuracy, "122", "OrigSendingTime later than SendingTime",
       "OrigSendingTime 20261216-12:00:01 is later than SendingTime 20261216-12:00:00"},
      {"OrigSendingTime checked with max_latency 0",
       msg("35=8|49=A|56=B|34=7|43=Y|52=20200101-00:00:00|122=20200101-00:00:01|"), Answer::kReject,
       R::kSendingTimeAccuracy, "122", "OrigSendingTime later than SendingTime",
       "OrigSendingTime 20200101-00:00:01 is later than SendingTime 20200101-00:00:00",
       std::chrono::seconds(0)},
      {"an older OrigSendingTime is right",
       msg("35=8|49=A|56=B|34=7|43=Y|52=20261216-12:00:00|122=20261216-11:00:00|"), std::nullopt},
      {"SendingTime no timestamp", msg("35=0|49=A|56=B|34=7|52=20261332-12:00:00|"),
       Answer::kReject, R::kIncorrectDataFormat, "52", "Incorrect data format for value",
       "SendingTime 20261332-12:00:00 is not a UTC timestamp"},
      {"OrigSendingTime no timestamp", msg("35=8|49=A|56=B|34=7|43=Y|52=20261216-12:00:00|122=x|"),
       Answer::kReject, R::kIncorrectDataFormat, "122", "Incorrect data format for value",
       "OrigSendingTime x is not a UTC timestamp"},
      {"SendingTime behind by more than max_latency",
       msg("35=0|49=A|56=B|34=7|52=20261216-11:57:59|"), Answer::kRejectAndLogout,
       R::kSendingTimeAccuracy, "52", "SendingTime accuracy problem",
       "SendingTime 20261216-11:57:59 is 121 s from our clock (max_latency 120 s)"},
      {"SendingTime ahead by more than max_latency",
       msg("35=0|49=A|56=B|34=7|52=20261216-12:00:11|"), Answer::kRejectAndLogout,
       R::kSendingTimeAccuracy, "52", "SendingTime accuracy problem",
       "SendingTime 20261216-12:00:11 is 11 s from our clock (max_latency 10 s)",
       std::chrono::seconds(10)},
      {"SendingTime centuries off", msg("35=0|49=A|56=B|34=7|52=17000101-00:00:00|"),
       Answer::kRejectAndLogout, R::kSendingTimeAccuracy, "52", "SendingTime accuracy problem",
       "SendingTime 17000101-00:00:00 is 10317758400 s from our clock (max_latency 120 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is passed in as kNow, so the latency rows give the same seconds on whatever day
    // the test runs.
    const auto p =
        checkHeader(MessageView(soh(c.msg)),
                    HeaderRules{.beginString = "FIX.4.4", .maxLatency = c.maxLatency, .now = kNow});
    // This has to be an ASSERT, because the lines below dereference both optionals. A mismatch
    // therefore ends the whole test and later rows do not run; the detail printed shows which
    // problem was found where none was expected.
    ASSERT_EQ(p.has_value(), c.answer.has_value()) << (p ? p->detail : "");
    // Past the ASSERT, no problem here means the row expected none, so nothing is left to compare.
    if (!p) continue;
    EXPECT_EQ(p->answer, *c.answer);
    if (p->answer != Answer::kLogout) {
      EXPECT_EQ(p->reason, c.reason);
    }
    EXPECT_EQ(p->refTagID, c.refTagID);
    EXPECT_EQ(p->text, c.text);
    EXPECT_EQ(p->detail, c.detail);
  }
}

// The type is matched as a whole and by case: "0" is a session message and "00" is undefined.
TEST(HeaderCheck, MsgTypesOfFix44) {
  // The administrative messages: Heartbeat, TestRequest, ResendRequest, Reject, SequenceReset,
  // Logout and Logon.
  for (const char* t : {"0", "1", "2", "3", "4", "5", "A"}) {
    EXPECT_EQ(msgTypeKind(t), MsgTypeKind::kSession) << t;
  }
  // Handled by the gateway or not, every one FIX 4.4 defines.
  for (const char* t : {"8", "W", "j", "y", "AE", "6", "D", "R", "n", "AR", "BH"}) {
    // BH here and BI among the undefined types below mark where the two-letter types of FIX 4.4
    // end.
    EXPECT_EQ(msgTypeKind(t), MsgTypeKind::kApplication) << t;
  }
  // One byte of every kind besides: controls, punctuation, beyond ASCII.
  for (const char* t :
       {"", "I", "O", "U", "AZZ", "BI", "ZZ", "a ", "00", "\x01", "~", "\x7F", "\x80", "\xFF"}) {
    // Bytes 80 and FF are negative where char is signed, so a lookup indexed by the raw char would
    // fall outside its table; they must come back as undefined like the rest.
    EXPECT_EQ(msgTypeKind(t), MsgTypeKind::kUndefined) << t;
  }
}

}  // namespace
}  // namespace fix::testing
