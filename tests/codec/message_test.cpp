#include "fix/codec/message.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fix_text.h"

namespace fix {
namespace {

using testing::bars;
using testing::soh;

// ---- buildMessage and calculateChecksum ----

TEST(BuildMessage, FramesTheWorkedExample) {
  // Body: 35=0|49=SENDER|56=TARGET|34=2|52=20240102-03:04:05.678| is 55 bytes
  // (50 visible + 5 SOH). Byte sums: "8=FIX.4.4|9=55|" 770, body 2905;
  // 3675 = 14 * 256 + 91, so the trailer is 10=091|.
  const std::string body = soh("35=0|49=SENDER|56=TARGET|34=2|52=20240102-03:04:05.678|");
  EXPECT_EQ(bars(buildMessage("FIX.4.4", body)),
            "8=FIX.4.4|9=55|35=0|49=SENDER|56=TARGET|34=2|52=20240102-03:04:05.678|10=091|");
}

TEST(BuildMessage, EdgeBodies) {
  struct Case {
    std::string body;  // '|' for SOH
    std::string want;
  };
  const Case cases[] = {
      // "8=FIX.4.4|" sums to 545, "9=0|" to 167: 712 = 2 * 256 + 200.
      {"", "8=FIX.4.4|9=0|10=200|"},
      // 545 + "9=6|" 173 + "58= g|" 306 = 1024 = 4 * 256: checksum 0 is 000.
      {"58= g|", "8=FIX.4.4|9=6|58= g|10=000|"},
      // "8=FIX.4.4|9=5|" 717 + "35=0|" 214 = 931 = 3 * 256 + 163.
      {"35=0|", "8=FIX.4.4|9=5|35=0|10=163|"},
      // é is C3 A9: two bytes, so the body is 11 bytes, not 10.
      {"35=0|58=\xc3\xa9|", "8=FIX.4.4|9=11|35=0|58=\xc3\xa9|10=231|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bars(buildMessage("FIX.4.4", soh(c.body))), c.want) << "body " << c.body;
  }
}

TEST(BuildMessage, BodyInPartsFramesAsTheJoinedBody) {
  // Length and checksum run over every part: split anywhere, with empty
  // parts around, the message is the one of the whole body.
  for (const std::string& body :
       {soh("35=0|49=SENDER|56=TARGET|34=2|"), soh("58=\xc3\xa9|"), std::string()}) {
    const std::string want = buildMessage("FIX.4.4", body);
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      const std::string_view b(body);
      EXPECT_EQ(buildMessage("FIX.4.4", {"", b.substr(0, cut), "", b.substr(cut)}), want)
          << "cut at " << cut << " of " << bars(body);
    }
  }
  EXPECT_EQ(bars(buildMessage("FIX.4.4", std::initializer_list<std::string_view>{})),
            "8=FIX.4.4|9=0|10=200|");
}

TEST(BuildMessage, BodyIsUsedUnchanged) {
  // Nothing checks the body: no SOH at its end, and another BeginString.
  // "8=FIX.4.2|" 543 + "9=3|" 170 + "abc" 294 = 1007 = 3 * 256 + 239.
  EXPECT_EQ(bars(buildMessage("FIX.4.2", "abc")), "8=FIX.4.2|9=3|abc10=239|");
}

TEST(CalculateChecksum, SumsUnsignedBytesModulo256) {
  EXPECT_EQ(calculateChecksum(""), 0);
  EXPECT_EQ(calculateChecksum(soh("8=FIX.4.4|9=5|35=0|")), 163);
  EXPECT_EQ(calculateChecksum("\xff"), 255);          // unsigned, not -1
  EXPECT_EQ(calculateChecksum("\xff\x01"), 0);        // 256
  EXPECT_EQ(calculateChecksum("\x80\x80\x80"), 128);  // 384 - 256
  // More than 2^32 / 255 bytes: the running sum passes 2^32.
  const std::string big(20'000'000, '\xff');  // 5'100'000'000 = 19'921'875 * 256 + 0
  EXPECT_EQ(calculateChecksum(big), 0);
  EXPECT_EQ(calculateChecksum(big + "\x07"), 7);
  // Bytes are added sixteen at a time, the rest through the last sixteen:
  // every length up to three blocks, with high bytes, against a plain sum.
  std::string text;
  for (size_t n = 0; n <= 48; ++n) {
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    EXPECT_EQ(calculateChecksum(text), static_cast<int>(sum % 256)) << "length " << n;
    text.push_back(static_cast<char>(0x80 + n * 37 % 128));
  }
}

// ---- extractTag ----

TEST(ExtractTag, MatchesOnlyAtAFieldStart) {
  struct Case {
    std::string msg;  // '|' for SOH
    std::string tag;
    std::string want;
  };
  const Case cases[] = {
      {"8=FIX.4.4|9=5|35=0|", "8", "FIX.4.4"},  // at position 0
      {"8=FIX.4.4|9=5|35=0|", "35", "0"},
      {"135=X|35=A|", "35", "A"},
      {"721=R1|1=ACC|", "1", "ACC"},
      {"31=1.5|11=C|571=Z|1=ACC|", "1", "ACC"},
      {"135=X|", "35", ""},
      {"x35=A|", "35", ""},
      {"|35=A|", "35", "A"},
      {"35=A|35=B|", "35", "A"},         // only the first field counts
      {"35=0|58=hello", "58", "hello"},  // last value without SOH
      {"35=0|58=|", "58", ""},           // empty value reads as absent
      {"35=0|58=", "58", ""},
      {"35=0|", "58", ""},
      {"", "35", ""},
      {"35", "35", ""},
      {"58=a=b|", "58", "a=b"},
      {"58=35=A|", "35", ""},  // inside a value, not a field
      {"52=20240102-03:04:05.678|", "52", "20240102-03:04:05.678"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractTag(soh(c.msg), c.tag), c.want) << c.msg << " tag " << c.tag;
  }
}

// Field starts are looked for sixteen positions at a time: a field, and
// fields that only end like it, behind a value of every length.
TEST(ExtractTag, FieldsAtEveryOffset) {
  for (size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const std::string value(n, 'v');
    const std::string msg = soh("58=" + value + "|135=X|35=A|");
    EXPECT_EQ(extractTag(msg, "35"), "A");
    EXPECT_EQ(extractTag(msg, "58"), value);
    EXPECT_EQ(extractTag(msg, "5"), "");
    EXPECT_EQ(extractTag(soh("58=" + value + "|35"), "35"), "");  // no '=' before the end
    EXPECT_EQ(extractTag(soh("58=" + value + "|35="), "35"), "");
    EXPECT_EQ(extractTag(soh("58=" + value + "|35=B"), "35"), "B");
  }
}

// ---- containsTag ----

TEST(ContainsTag, WholeFieldAtAFieldStart) {
  struct Case {
    std::string msg;
    std::string tag, value;
    bool want;
  };
  const Case cases[] = {
      {"8=FIX.4.4|9=5|35=A|", "35", "A", true},
      {"35=A|49=X|", "35", "A", true},  // at position 0
      {"35=AE|", "35", "A", false},     // value must end at SOH
      {"35=A", "35", "A", false},       // last field without its SOH
      {"141=Y|", "41", "Y", false},
      {"141=Y|41=Y|", "41", "Y", true},
      {"35=A|", "35", "A", true},  // exactly the search text
      {"5=A|", "35", "A", false},  // shorter than the search text
      {"", "35", "A", false},
      {"x35=A|", "35", "A", false},
      {"58=35=A|", "35", "A", false},   // inside a value
      {"43=N|43=Y|", "43", "Y", true},  // any field position
      {"123=Y|", "123", "Y", true},
      {"58=|", "58", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsTag(soh(c.msg), c.tag, c.value), c.want)
        << c.msg << " " << c.tag << "=" << c.value;
  }
}

// ---- formatFIXMessage ----

TEST(FormatFIXMessage, SohAsBarControlsEscapedInvalidBytesAsReplacement) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"35=0\x01"
       "49=X\x01",
       "35=0|49=X|"},
      {"", ""},
      {"\xff", R},
      {"58=a\xff"
       "b\x01",
       "58=a" + R + "b|"},
      // Control characters as escapes, so that no field starts a line of its
      // own or reaches the terminal.
      {std::string("a\0b", 3), "a\\x00b"},
      {"58=x\n2026/12/16 10:00:00 [FIX] Logged in\x01",
       "58=x\\x0A2026/12/16 10:00:00 [FIX] Logged in|"},
      {"\r\t\x1b[2J\x7f", "\\x0D\\x09\\x1B[2J\\x7F"},
      {"\xc2\x9b"
       "31m\xc2\x80\xc2\x9f\xc2\xa0",
       "\\u009B31m\\u0080\\u009F\xc2\xa0"},                    // C1 controls; U+00A0 is not one
      {"0123456789abcdef\x1b\x01", "0123456789abcdef\\x1B|"},  // after a block of sixteen
      {"\xc3\xa9", "\xc3\xa9"},                                // é
      {"\xe2\x82\xac", "\xe2\x82\xac"},                        // €
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                // four bytes
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                // U+10FFFF, the last
      {"\x80", R},                                             // lone continuation byte
      {"\xc0\xaf", R + R},                                     // overlong '/'
      {"\xc1\xbf", R + R},                                     // overlong
      {"\xe0\x80\xaf", R + R + R},                             // overlong, three bytes
      {"\xf0\x80\x80\xaf", R + R + R + R},                     // overlong, four bytes
      {"\xed\xa0\x80", R + R + R},                             // surrogate D800
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                        // D7FF, just below
      {"\xf4\x90\x80\x80", R + R + R + R},                     // above U+10FFFF
      {"\xf5\x80\x80\x80", R + R + R + R},                     // invalid lead byte
      {"\xe2\x82", R + R},                                     // cut at the end
      {"\xe2\x82"
       "A",
       R + R + "A"},          // cut before ASCII
      {"\xc3\x01", R + "|"},  // cut by an SOH
      // Long runs are scanned a word at a time: SOHs and odd bytes on both
      // sides of the word boundaries.
      {"8=FIX.4.4\x01"
       "9=12\x01"
       "35=0\x01"
       "58=caf\xc3\xa9\x01"
       "10=000\x01",
       "8=FIX.4.4|9=12|35=0|58=caf\xc3\xa9|10=000|"},
      {"1234567\xff"
       "89\x01"
       "abcdefgh\x01"
       "\xe2\x82\xac"
       "0123456789abcdef\xc3",
       "1234567" + R +
           "89|abcdefgh|\xe2\x82\xac"
           "0123456789abcdef" +
           R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFIXMessage(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
  }
  // SOHs at the edges of blocks of sixteen and in the tail after the last.
  std::string in(41, 'a'), want(41, 'a');
  for (size_t at : {0, 15, 16, 17, 31, 32, 40}) {
    in[at] = '\x01';
    want[at] = '|';
  }
  EXPECT_EQ(formatFIXMessage(in), want);
}

// A field shows as the message does, except that an SOH is a control
// character like any other.
TEST(Escaped, FieldsShowAsTheMessageDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"EURUSD", "EURUSD"},
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"a\x01"
       "b",
       "a\\x01b"},
      {"x\ny", "x\\x0Ay"},
      {"\xc3", "\xef\xbf\xbd"},
      {"sixteen bytes ok\x1b]0;title\x07", "sixteen bytes ok\\x1B]0;title\\x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(fmt::format("[{}]", Escaped{c.in}), "[" + c.want + "]");
    EXPECT_EQ(shownAsIs(c.in), c.in == c.want);
    std::string appended = "> ";
    appendEscaped(appended, c.in);
    EXPECT_EQ(appended, "> " + c.want);
  }
  // Width and alignment apply to the shown form.
  EXPECT_EQ(fmt::format("{:>6}|{:<5}|", Escaped{"ab"}, Escaped{"\n"}), "    ab|\\x0A |");
}

}  // namespace
}  // namespace fix
