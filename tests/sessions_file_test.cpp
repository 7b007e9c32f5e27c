// The sessions file: the shipped sample, defaults, passwords from the
// environment, and the exact error for each kind of broken file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fix/config.h"
#include "support/env.h"

namespace fix {
namespace {

using namespace std::chrono_literals;

// An environment held in a map, so no test changes the process's own.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  // The map moves into the closure, which then owns it: the pointers handed out point into that
  // copy and stay valid only as long as the lookup object does. The closure is not mutable, so no
  // call can change the map under an earlier result.
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    // Null means the variable is absent, while a variable held with the empty text gives a pointer
    // to "". The two stay apart here because the table of broken files needs both; the loader
    // reports either one as not set.
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// A [[session]] table holding the required keys, on lines 2 to 6 when the
// table starts the file, with `changes` applied: a key with a value replaces
// the required key of that name in place or is added after them (line 7
// on); a key with nullopt is left out.
std::string session(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes = {}) {
  std::vector<std::pair<std::string, std::optional<std::string>>> keys = {
      {"id", "\"S1\""},
      {"host", "\"fix.example\""},
      {"port", "9876"},
      {"sender_comp_id", "\"US\""},
      {"target_comp_id", "\"THEM\""},
  };
  // Changes apply in the order given, and the search also covers keys added by earlier changes. A
  // later change to the same key therefore wins, and the result cannot hold a key twice; the case
  // for a key given twice appends its second line by hand.
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (it != keys.end()) {
      it->second = value;
    } else {
      keys.emplace_back(key, value);
    }
  }
  std::string text = "[[session]]\n";
  for (const auto& [key, value] : keys) {
    // The value is written exactly as given, in TOML syntax: a string must bring its own quotes.
    // That is what lets a case give a key the wrong type, such as port = "9876" or port = 9876.0.
    if (value) text += key + " = " + *value + "\n";
  }
  return text;
}

// Writes the text of a case to a file in a temporary directory and loads it from there. The test
// framework builds a new fixture for each test, so tests share no file, while the loads within one
// test reuse the same path.
class SessionsFile : public ::testing::Test {
 protected:
  // The default environment is an empty map, not an empty EnvLookup: a case that forgets to pass
  // its variables gets "is not set" instead of a value from the machine running the test. The
  // temporary bound to env lasts until the call is over.
  Result<std::vector<SessionSettings>> load(const std::string& content,
                                            const EnvLookup& env = envOf({})) {
    // The file is written before each load, so the errors of every case begin with the same path
    // and the tables below need to hold only what follows it.
    testing::writeFile(path, content);
    return loadSessionsFile(path, env);
  }

  // Must stay declared before path: members are initialised in declaration order, and path is
  // derived from this directory.
  testing::TempDir dir;
  const std::string path = dir.file("sessions.toml");
};

// Uses no fixture because it reads the shipped sample in place. A change to the sample's sessions,
// or to the variables it names, has to be matched here.
TEST(SessionsFileSample, LoadsAsDocumented) {
  const std::string sample = std::string(FIX_EXAMPLES_DIR) + "/sessions.toml";
  // All three variables have to be given, as a password variable that is not set makes the whole
  // load fail. Each has a different value, so a password that ended up in the wrong field would
  // show.
  auto sessions = loadSessionsFile(sample, envOf({{"RUZU2_PASSWORD", "md-secret"},
                                                  {"DEMO_PROXY_PASSWORD", "demo-pass"},
                                                  {"LMAX_DEMO_PASSWORD", "venue-secret"}}));
  // Stops the test before a failed result is dereferenced. The message after << is evaluated only
  // when the check fails, so error() is not called on a successful result.
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 2u);

  // Fields not named in the initialiser take the defaults of SessionSettings. The comparison thus
  // also expects the loader to leave them alone, for example that this session has no TLS and no
  // trading account.
  EXPECT_EQ((*sessions)[0], (SessionSettings{.ID = "RUZU2",
                                             .Name = "RUZU Market Data Feed",
                                             .Host = "127.0.0.1",
                                             .Port = 12336,
                                             .SenderCompID = "RUZU2",
                                             .TargetCompID = "RUZU",
                                             .Username = "RUZU2",
                                             .Password = "md-secret",
                                             .UseProxy = true,
                                             .ProxyHost = "127.0.0.1",
                                             .ProxyPort = 49527,
                                             .ProxyUsername = "demo",
                                             .ProxyPassword = "demo-pass",
                                             .ReconnectInterval = 5s}));
  // The trading account is text, so "00000" keeps its zeros. This session names no proxy and no
  // reconnect interval, and the values of the session before it must not carry over.
  EXPECT_EQ((*sessions)[1], (SessionSettings{.ID = "LMAX_DEMO",
                                             .Name = "LMAX Demo",
                                             .Host = "fix-demo.lmax.example",
                                             .Port = 443,
                                             .SenderCompID = "OSKEN_BROKER_DEMO",
                                             .TargetCompID = "LMAX_DEMO",
                                             .Username = "OSKEN_BROKER_DEMO",
                                             .Password = "venue-secret",
                                             .TradingAccount = "00000",
                                             .SSL = true,
                                             .HeartBtInt = 20s}));
}

TEST_F(SessionsFile, OptionalKeysTakeTheirDefaults) {
  // Only the five required keys are in the file. The expected value below names them plus Name, so
  // the loader's defaults and those of the struct have to agree; changing one without the other
  // fails here.
  auto sessions = load(session());
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 1u);
  // Name is the ID; flags false; credentials, account and proxy none;
  // HeartBtInt 30 s; no reconnect; max_latency 120 s.
  EXPECT_EQ((*sessions)[0], (SessionSettings{.ID = "S1",
                                             .Name = "S1",
                                             .Host = "fix.example",
                                             .Port = 9876,
                                             .SenderCompID = "US",
                                             .TargetCompID = "THEM"}));
}

// Backups keep their order; what a backup leaves out of TLS and the proxy
// is the session's, and what it says is its own.
TEST_F(SessionsFile, BackupsInOrderWithTheSessionsWayInUnlessTheirOwn) {
  // A [[session.backup]] table belongs to the last [[session]] above it, so the backups have to
  // follow the session's own keys. The first gives only its address and takes over TLS and the
  // proxy. The second turns both off. The third leaves TLS to the session but brings a proxy of
  // its own, with the password taken from a variable.
  auto sessions = load(
      session({{"tls", "true"},
               {"use_proxy", "true"},
               {"proxy_host", "\"p.example\""},
               {"proxy_port", "3128"},
               {"proxy_password", "\"ppw\""}}) +
          "[[session.backup]]\nhost = \"b1.example\"\nport = 1001\n"
          "[[session.backup]]\nhost = \"b2.example\"\nport = 1002\ntls = false\nuse_proxy = false\n"
          "[[session.backup]]\nhost = \"b3.example\"\nport = 1003\nuse_proxy = true\n"
          "proxy_host = \"q.example\"\nproxy_port = 8080\nproxy_username = \"qu\"\n"
          "proxy_password_env = \"Q_PW\"\n",
      envOf({{"Q_PW", "qpw"}}));
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 1u);
  // The proxy is taken over or replaced as a whole. The second backup expects no proxy host or
  // port at all, although the session has them, and the third has "qpw" and not the session's
  // "ppw". TLS is decided separately: the third still has it from the session.
  EXPECT_EQ((*sessions)[0].Backups, (std::vector<Endpoint>{{.Host = "b1.example",
                                                            .Port = 1001,
                                                            .SSL = true,
                                                            .UseProxy = true,
                                                            .ProxyHost = "p.example",
                                                            .ProxyPort = 3128,
                                                            .ProxyPassword = "ppw"},
                                                           {.Host = "b2.example", .Port = 1002},
                                                           {.Host = "b3.example",
                                                            .Port = 1003,
                                                            .SSL = true,
                                                            .UseProxy = true,
                                                            .ProxyHost = "q.example",
                                                            .ProxyPort = 8080,
                                                            .ProxyUsername = "qu",
                                                            .ProxyPassword = "qpw"}}));
  // A session without backup tables has none.
  auto plain = load(session());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE((*plain)[0].Backups.empty());
}

TEST_F(SessionsFile, EveryKeyReachesItsField) {
  // Some of these keys depend on each other and cannot be removed singly: use_proxy needs
  // proxy_host and proxy_port, and throttle_burst needs throttle_per_second. The numbers differ
  // from the defaults where those are known, such as 45 against 30 for the heartbeat and 30
  // against 120 for max_latency, so a key that is read but not stored is noticed.
  auto sessions = load(session({{"name", "\"Desk\""},
                                {"username", "\"user\""},
                                {"password", "\"pw\""},
                                {"trading_account", "\"12345\""},
                                {"tls", "true"},
                                {"use_proxy", "true"},
                                {"proxy_host", "\"proxy.example\""},
                                {"proxy_port", "1080"},
                                {"proxy_username", "\"puser\""},
                                {"proxy_password", "\"ppw\""},
                                {"reset_seq_num", "true"},
                                {"heartbeat_interval", "45"},
                                {"reconnect_interval", "15"},
                                {"busy_poll", "true"},
                                {"reader_cpu", "3"},
                                {"max_latency", "30"},
                                {"start_time", "\"17:00:00\""},
                                {"end_time", "\"16:59:00\""},
                                {"start_day", "\"Sunday\""},
                                {"end_day", "\"Friday\""},
                                {"time_zone", "\"America/New_York\""},
                                {"reset_time", "\"17:00:00\""},
                                {"reset_on_logout", "true"},
                                {"reset_on_disconnect", "true"},
                                {"log_application_messages", "false"},
                                {"handl_inst", "\"1\""},
                                {"throttle_per_second", "50"},
                                {"throttle_burst", "5"},
                                {"throttle_wait_ms", "250"},
                                {"resend_chunk_size", "2500"}}));
  ASSERT_TRUE(sessions) << sessions.error().message();
  // Refers into the loaded vector, which has to stay alive and unchanged for the checks that
  // follow.
  const SessionSettings& s = (*sessions)[0];
  EXPECT_EQ(s.Name, "Desk");
  EXPECT_EQ(s.Username, "user");
  EXPECT_EQ(s.Password, "pw");
  EXPECT_EQ(s.TradingAccount, "12345");
  EXPECT_TRUE(s.SSL);
  EXPECT_TRUE(s.UseProxy);
  EXPECT_EQ(s.ProxyHost, "proxy.example");
  EXPECT_EQ(s.ProxyPort, 1080);
  EXPECT_EQ(s.ProxyUsername, "puser");
  EXPECT_EQ(s.ProxyPassword, "ppw");
  EXPECT_TRUE(s.ResetSeqNumFlag);
  // The file holds a bare number and the field a duration. The comparison fixes the unit: seconds
  // here and for reconnect_interval and max_latency, but milliseconds for throttle_wait_ms.
  EXPECT_EQ(s.HeartBtInt, 45s);
  EXPECT_EQ(s.ReconnectInterval, 15s);
  EXPECT_TRUE(s.BusyPoll);
  EXPECT_EQ(s.ReaderCPU, 3);
  EXPECT_EQ(s.MaxLatency, 30s);
  // Times, days and the zone are expected as the same text the file holds, not converted to
  // another form.
  EXPECT_EQ(s.StartTime, "17:00:00");
  EXPECT_EQ(s.EndTime, "16:59:00");
  EXPECT_EQ(s.StartDay, "Sunday");
  EXPECT_EQ(s.EndDay, "Friday");
  EXPECT_EQ(s.TimeZone, "America/New_York");
  EXPECT_EQ(s.ResetTime, "17:00:00");
  EXPECT_TRUE(s.ResetOnLogout);
  EXPECT_TRUE(s.ResetOnDisconnect);
  EXPECT_FALSE(s.LogApplicationMessages);
  EXPECT_EQ(s.HandlInst, "1");
  EXPECT_EQ(s.ThrottlePerSecond, 50);
  EXPECT_EQ(s.ThrottleBurst, 5);
  EXPECT_EQ(s.ThrottleWait, 250ms);
  EXPECT_EQ(s.ResendChunkSize, 2500);
  // The daily window's days, read in a session of their own: they do not
  // go with start_day.
  auto daily = load(session(
      {{"start_time", "\"08:00:00\""}, {"end_time", "\"16:00:00\""}, {"weekdays", "\"Mon-Fri\""}}));
  ASSERT_TRUE(daily) << daily.error().message();
  EXPECT_EQ((*daily)[0].Weekdays, "Mon-Fri");
}

TEST_F(SessionsFile, SessionsKeepTheOrderOfTheFile) {
  // Z, A, M is neither rising nor falling, so sorting the sessions in either direction would
  // change the order and fail the test. The ids also have to differ, as a duplicate is refused.
  auto sessions =
      load(session({{"id", "\"Z\""}}) + session({{"id", "\"A\""}}) + session({{"id", "\"M\""}}));
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 3u);
  EXPECT_EQ((*sessions)[0].ID, "Z");
  EXPECT_EQ((*sessions)[1].ID, "A");
  EXPECT_EQ((*sessions)[2].ID, "M");
}

// The limits themselves are accepted; the values just beyond are in the
// table of broken files.
TEST_F(SessionsFile, AcceptsTheLimitsOfEachKey) {
  // Each pair is a key and its value in TOML syntax, loaded alone on top of the required keys. The
  // long id is 61 letters plus "Z9-", exactly the 64 characters allowed. The id "x." shows that a
  // dot is refused only at the start. The largest resend_chunk_size is the top of a signed 64-bit
  // integer. A proxy_port is accepted here even though use_proxy is not set.
  const std::pair<std::string, std::string> cases[] = {
      {"port", "1"},
      {"port", "65535"},
      {"proxy_port", "1"},
      {"proxy_port", "65535"},
      {"heartbeat_interval", "1"},
      {"heartbeat_interval", "3600"},
      {"reconnect_interval", "0"},
      {"reconnect_interval", "3600"},
      {"reader_cpu", "0"},
      {"reader_cpu", "1023"},
      {"max_latency", "0"},
      {"max_latency", "86400"},
      {"resend_chunk_size", "0"},
      {"resend_chunk_size", "9223372036854775807"},
      {"id", "\"" + std::string(61, 'a') + "Z9-\""},
      {"id", "\"a._-Z09\""},
      {"id", "\"x.\""},
      {"name", "\"Ünïcode désk\""},
      {"password", "\"p@ss w0rd!\""},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key + " = " + value);
    auto sessions = load(session({{key, value}}));
    // A check that does not stop the test, so one refused limit does not hide the others; the
    // trace names the pair it belongs to.
    EXPECT_TRUE(sessions) << sessions.error().message();
  }
}

TEST_F(SessionsFile, PasswordsComeFromTheGivenEnvironment) {
  // Records every name the loader asks for. The lambda holds it by reference, so it has to outlive
  // env.
  std::vector<std::string> asked;
  EnvLookup env = [&asked](const char* name) -> const char* {
    asked.emplace_back(name);
    // Compared as a string, since comparing the two pointers would say nothing about the text.
    if (std::string(name) == "FEED_PASSWORD") return "s3cret";
    if (std::string(name) == "FEED_PROXY_PASSWORD") return "proxy-s3cret";
    return nullptr;
  };
  auto sessions = load(session({{"password_env", "\"FEED_PASSWORD\""},
                                {"proxy_password_env", "\"FEED_PROXY_PASSWORD\""}}),
                       env);
  ASSERT_TRUE(sessions) << sessions.error().message();
  EXPECT_EQ((*sessions)[0].Password, "s3cret");
  EXPECT_EQ((*sessions)[0].ProxyPassword, "proxy-s3cret");
  // Comparing the full list pins more than the values do: each variable is asked for once, the
  // session's password before the proxy's, and no other name is looked up.
  EXPECT_EQ(asked, (std::vector<std::string>{"FEED_PASSWORD", "FEED_PROXY_PASSWORD"}));
}

// A given lookup replaces the process environment; none means the process
// environment. PATH is read, never set.
TEST_F(SessionsFile, NoLookupMeansTheProcessEnvironment) {
  const char* processPath = std::getenv("PATH");
  // The loader treats an empty variable like a missing one, so without a non-empty PATH the first
  // load below would fail for a reason that has nothing to do with this test.
  if (processPath == nullptr || *processPath == '\0') GTEST_SKIP() << "PATH is not set";
  const std::string file = session({{"password_env", "\"PATH\""}});

  // The empty EnvLookup has to be passed explicitly. Leaving the argument out would use load's
  // default, a lookup that exists and knows no variable, which is the opposite case tested next.
  auto fromProcess = load(file, EnvLookup{});
  ASSERT_TRUE(fromProcess) << fromProcess.error().message();
  EXPECT_EQ((*fromProcess)[0].Password, processPath);

  // Same file and same process, yet PATH is now reported as not set: a given lookup is the only
  // source, with no fallback to the process environment when it returns null.
  auto fromLookup = load(file, envOf({}));
  ASSERT_FALSE(fromLookup);
  EXPECT_EQ(fromLookup.error().message(),
            path + ":7: key \"password_env\": environment variable \"PATH\" is not set");
}

TEST_F(SessionsFile, EachMissingRequiredKeyIsNamedAtTheTableHeader) {
  // The broken session is named S2 so that it does not fail as a duplicate of S1. When the key
  // under test is "id" itself, the nullopt comes after the "S2" change and wins, so the id is left
  // out as intended.
  for (const char* key : {"id", "host", "port", "sender_comp_id", "target_comp_id"}) {
    SCOPED_TRACE(key);
    // A valid session first, so the header of the broken one is on line 7.
    auto sessions = load(session() + session({{"id", "\"S2\""}, {key, std::nullopt}}));
    ASSERT_FALSE(sessions);
    EXPECT_EQ(sessions.error().message(),
              path + ":7: missing required key \"" + key + "\" in [[session]]");
  }
}

// One file that must be refused, with the whole error it must give. The error starts at the colon
// after the path, usually with the line number; tests prepend the fixture's path before comparing.
struct BrokenCase {
  // Used only as the trace label that tells which case of a table failed.
  const char* what;
  std::string content;
  std::string error;  // what follows the path
};

TEST_F(SessionsFile, BrokenFilesAreRejectedWithPathLineAndKey) {
  // Holds no line number; each case that uses it puts ":2" in front, the line of id. An empty id
  // does not get this text but the general "must not be empty".
  const std::string idRule =
      ": key \"id\" must be 1 to 64 of the characters A-Z a-z 0-9 _ . - and not begin with '.'";
  const BrokenCase cases[] = {
      // Keys that do not belong.
      {"unknown key", session({{"hots", "\"x\""}}), ":7: unknown key \"hots\" in [[session]]"},
      {"unknown key with a control byte in its name", session({{"\"ho\\u0001st\"", "1"}}),
       ":7: unknown key \"ho\\x01st\" in [[session]]"},
      {"sub-table of a session", session() + "[session.tls_options]\nverify = false\n",
       ":7: unknown key \"tls_options\" in [[session]]"},
      {"unknown top-level key", "title = \"x\"\n" + session(),
       ":1: unknown top-level key \"title\""},
      {"unknown top-level table", session() + "[server]\nport = 1\n",
       ":7: unknown top-level key \"server\""},
      {"session as a plain table", "[session]\nid = \"S1\"\n",
       ":1: key \"session\" must be an array of [[session]] tables"},
      {"session as an array of integers", "\n\nsession = [1, 2]\n",
       ":3: key \"session\" must be an array of [[session]] tables"},

      // Wrong types.
      {"port as a string", session({{"port", "\"9876\""}}), ":4: key \"port\" must be an integer"},
      {"port as a float", session({{"port", "9876.0"}}), ":4: key \"port\" must be an integer"},
      {"host as an integer", session({{"host", "5"}}), ":3: key \"host\" must be a string"},
      {"name as a table", session({{"name", "{ first = \"a\" }"}}),
       ":7: key \"name\" must be a string"},
      {"password as a date", session({{"password", "1979-05-27"}}),
       ":7: key \"password\" must be a string"},
      {"id as an array", session({{"id", "[\"S1\"]"}}), ":2: key \"id\" must be a string"},
      {"tls as a string", session({{"tls", "\"true\""}}), ":7: key \"tls\" must be true or false"},
      {"use_proxy as an integer", session({{"use_proxy", "1"}}),
       ":7: key \"use_proxy\" must be true or false"},
      {"heartbeat_interval as a float", session({{"heartbeat_interval", "1.5"}}),
       ":7: key \"heartbeat_interval\" must be an integer"},
      {"reconnect_interval as a string", session({{"reconnect_interval", "\"5\""}}),
       ":7: key \"reconnect_interval\" must be an integer"},

      // Out of range.
      {"port 0", session({{"port", "0"}}), ":4: key \"port\" must be between 1 and 65535"},
      {"port 65536", session({{"port", "65536"}}), ":4: key \"port\" must be between 1 and 65535"},
      {"port -1", session({{"port", "-1"}}), ":4: key \"port\" must be between 1 and 65535"},
      {"port beyond 32 bits", session({{"port", "4294977632"}}),
       ":4: key \"port\" must be between 1 and 65535"},
      {"proxy_port 70000", session({{"proxy_port", "70000"}}),
       ":7: key \"proxy_port\" must be between 1 and 65535"},
      {"heartbeat_interval 0", session({{"heartbeat_interval", "0"}}),
       ":7: key \"heartbeat_interval\" must be between 1 and 3600"},
      {"heartbeat_interval 3601", session({{"heartbeat_interval", "3601"}}),
       ":7: key \"heartbeat_interval\" must be between 1 and 3600"},
      {"reconnect_interval -1", session({{"reconnect_interval", "-1"}}),
       ":7: key \"reconnect_interval\" must be between 0 and 3600"},
      {"reconnect_interval 3601", session({{"reconnect_interval", "3601"}}),
       ":7: key \"reconnect_interval\" must be between 0 and 3600"},
      {"reader_cpu -1", session({{"reader_cpu", "-1"}}),
       ":7: key \"reader_cpu\" must be between 0 and 1023"},
      {"max_latency -1", session({{"max_latency", "-1"}}),
       ":7: key \"max_latency\" must be between 0 and 86400"},
      {"max_latency 86401", session({{"max_latency", "86401"}}),
       ":7: key \"max_latency\" must be between 0 and 86400"},
      {"handl_inst 4", session({{"handl_inst", "\"4\""}}),
       ":7: key \"handl_inst\" must be \"1\", \"2\" or \"3\""},
      {"throttle_per_second 0", session({{"throttle_per_second", "0"}}),
       ":7: key \"throttle_per_second\" must be between 1 and 1000000"},
      {"throttle_wait_ms above a minute", session({{"throttle_wait_ms", "60001"}}),
       ":7: key \"throttle_wait_ms\" must be between 0 and 60000"},
      {"throttle_burst without a rate", session({{"throttle_burst", "10"}}),
       ":7: key \"throttle_burst\" needs \"throttle_per_second\""},
      {"resend_chunk_size -1", session({{"resend_chunk_size", "-1"}}),
       ":7: key \"resend_chunk_size\" must be between 0 and 9223372036854775807"},
      {"busy_poll as text", session({{"busy_poll", "\"yes\""}}),
       ":7: key \"busy_poll\" must be true or false"},

      // Empty where a value is needed.
      {"empty host", session({{"host", "\"\""}}), ":3: key \"host\" must not be empty"},
      {"empty sender_comp_id", session({{"sender_comp_id", "\"\""}}),
       ":5: key \"sender_comp_id\" must not be empty"},
      {"empty id", session({{"id", "\"\""}}), ":2: key \"id\" must not be empty"},
      {"empty password_env", session({{"password_env", "\"\""}}),
       ":7: key \"password_env\" must not be empty"},

      // Ids that would not make a plain file name in the store.
      {"id with a slash", session({{"id", "\"../S1\""}}), ":2" + idRule},
      {"id starting with a dot", session({{"id", "\".S1\""}}), ":2" + idRule},
      {"id ..", session({{"id", "\"..\""}}), ":2" + idRule},
      {"id with a space", session({{"id", "\"S 1\""}}), ":2" + idRule},
      {"id beyond ASCII", session({{"id", "\"Sé\""}}), ":2" + idRule},
      {"id of 65 characters", session({{"id", "\"" + std::string(65, 'a') + "\""}}), ":2" + idRule},

      // Control bytes, which would add fields to the Logon or split log lines.
      {"SOH in sender_comp_id", session({{"sender_comp_id", "\"US\\u0001X\""}}),
       ":5: key \"sender_comp_id\" holds control character 0x01"},
      {"DEL in password", session({{"password", "\"pa\\u007fss\""}}),
       ":7: key \"password\" holds control character 0x7f"},
      {"tab in host", session({{"host", "\"fix\\t.example\""}}),
       ":3: key \"host\" holds control character 0x09"},
      {"NUL in username", session({{"username", "\"us\\u0000er\""}}),
       ":7: key \"username\" holds control character 0x00"},
      {"newline in a multi-line name", session({{"name", "\"\"\"\nfirst\nsecond\"\"\""}}),
       ":7: key \"name\" holds control character 0x0a"},
      {"SOH in id", session({{"id", "\"S\\u00011\""}}),
       ":2: key \"id\" holds control character 0x01"},

      // Conflicts between keys and sessions.
      {"duplicate id", session() + session(), ":8: duplicate session id \"S1\" (first at line 2)"},
      {"password and password_env", session({{"password", "\"a\""}, {"password_env", "\"P\""}}),
       ":8: both \"password\" and \"password_env\" are set"},
      {"proxy_password and proxy_password_env",
       session({{"proxy_password_env", "\"P\""}, {"proxy_password", "\"a\""}}),
       ":8: both \"proxy_password\" and \"proxy_password_env\" are set"},
      {"use_proxy without proxy_host", session({{"use_proxy", "true"}, {"proxy_port", "1080"}}),
       ":1: missing key \"proxy_host\" in [[session]] with use_proxy = true"},
      {"use_proxy without proxy_port",
       session({{"use_proxy", "true"}, {"proxy_host", "\"proxy.example\""}}),
       ":1: missing key \"proxy_port\" in [[session]] with use_proxy = true"},

      // Backup hosts.
      {"backup without port", session() + "[[session.backup]]\nhost = \"b\"\n",
       ":7: missing required key \"port\" in [[session.backup]]"},
      {"backup port out of range", session() + "[[session.backup]]\nhost = \"b\"\nport = 70000\n",
       ":9: key \"port\" must be between 1 and 65535"},
      {"session key in a backup",
       session() + "[[session.backup]]\nhost = \"b\"\nport = 1\nsender_comp_id = \"X\"\n",
       ":10: unknown key \"sender_comp_id\" in [[session.backup]]"},
      {"backup proxy key without its use_proxy",
       session() + "[[session.backup]]\nhost = \"b\"\nport = 1\nproxy_host = \"p\"\n",
       ":10: key \"proxy_host\" in [[session.backup]] needs use_proxy in the same table"},
      {"backup use_proxy without proxy_port",
       session() +
           "[[session.backup]]\nhost = \"b\"\nport = 1\nuse_proxy = true\nproxy_host = \"p\"\n",
       ":7: missing key \"proxy_port\" in [[session.backup]] with use_proxy = true"},
      {"backup as a plain table", session() + "[session.backup]\nhost = \"b\"\nport = 1\n",
       ":7: key \"backup\" must be an array of [[session.backup]] tables"},

      // Secrets from the environment (the lookup below).
      {"password_env unset", session({{"password_env", "\"NOT_SET\""}}),
       ":7: key \"password_env\": environment variable \"NOT_SET\" is not set"},
      {"password_env set to the empty text", session({{"password_env", "\"EMPTY\""}}),
       ":7: key \"password_env\": environment variable \"EMPTY\" is not set"},
      {"proxy_password_env unset", session({{"proxy_password_env", "\"NOT_SET\""}}),
       ":7: key \"proxy_password_env\": environment variable \"NOT_SET\" is not set"},
      {"control byte in the variable", session({{"password_env", "\"WITH_SOH\""}}),
       ":7: key \"password_env\": environment variable \"WITH_SOH\" holds control character "
       "0x01"},

      // Not TOML.
      {"value missing", session() + "heartbeat_interval = \n",
       ":7:22: Error while parsing key-value pair: expected value, saw '\\n'"},
      {"key given twice", session() + "port = 1\n",
       ":7:8: Error while parsing key-value pair: cannot redefine existing integer 'port'"},
      // toml++ 3.3 asserts on these or marks them unreachable before it reports them.
      {"comment sign in a table header", session() + "[#session]\n",
       ":7:2: Error while parsing key: expected bare key starting character or string delimiter, "
       "saw '#'"},
      {"comment sign in an array-of-tables header", "[[#session]]\n",
       ":1:3: Error while parsing key: expected bare key starting character or string delimiter, "
       "saw '#'"},
      {"non-ASCII letter outside a string", session() + "\xc3\xa9 = 1\n",
       ":7:1: Error while parsing root table: expected keys, tables, whitespace or comments, saw "
       "'\xc3\xa9'"},
      {"invalid UTF-8", session({{"name", "\"\xff\""}}),
       ":7:8: Encountered invalid utf-8 sequence"},

      // No sessions.
      {"empty file", "", ": no [[session]] tables"},
      {"comments only", "# nothing here\n", ": no [[session]] tables"},
      {"empty session array", "session = []\n", ": no [[session]] tables"},
  };
  // NOT_SET is absent on purpose, while EMPTY is present without text. P has a value so that the
  // cases with both a password and its variable fail for the conflict and not for an unset
  // variable. In "pa\x01ss" the escape ends at the first s, which is not a hex digit.
  const EnvLookup env = envOf({{"EMPTY", ""}, {"WITH_SOH", "pa\x01ss"}, {"P", "x"}});
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto sessions = load(c.content, env);
    // A broken file that loads ends the test here, since there is no error to compare, and the
    // cases after it do not run. A wrong message below is only recorded, and the loop goes on.
    ASSERT_FALSE(sessions) << c.content;
    EXPECT_EQ(sessions.error().message(), path + c.error) << c.content;
  }
}

// These cases call loadSessionsFile directly, because load would first write a regular file at its
// own path. The errors hold no line number: each file is refused before any of its content is
// parsed.
TEST_F(SessionsFile, FilesThatCannotBeReadAreNamed) {
  const std::string missing = dir.file("absent.toml");
  const std::string fifo = dir.file("pipe.toml");
  // Opening a pipe for reading normally blocks until someone opens it for writing, and here no one
  // does. A loader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.file("big.toml");
  // The run of '#' alone is 1 << 20 bytes, exactly 1024 KiB, and the session in front takes the
  // file over the limit. The run is a TOML comment after a valid session, so nothing but the size
  // can be the reason for the error.
  testing::writeFile(big, session() + std::string(1 << 20, '#'));

  const std::pair<std::string, std::string> cases[] = {
      {missing, missing + ": No such file or directory"},
      {dir.path(), dir.path() + ": not a regular file"},
      {fifo, fifo + ": not a regular file"},  // must not wait for a writer
      {big, big + ": larger than 1024 KiB"},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(file);
    auto sessions = loadSessionsFile(file, envOf({}));
    ASSERT_FALSE(sessions);
    EXPECT_EQ(sessions.error().message(), error);
  }
}

// The TLS client's keys: paths as written, the passphrase from the named
// variable (never from the file itself); the files are read when the
// gateway is built (tls_session_test.cpp).
TEST_F(SessionsFile, TlsKeysReachTheirFieldsWithThePassphraseFromTheEnvironment) {
  // The certificate path is relative and must come back unchanged, not joined with the directory
  // of the sessions file. None of the named files is created here, so a loader that opened them
  // would fail this test.
  auto sessions = load(session({{"tls", "true"},
                                {"tls_cert_file", "\"certs/desk.pem\""},
                                {"tls_key_file", "\"/etc/fix/desk.key\""},
                                {"tls_key_password_env", "\"DESK_KEY_PASSPHRASE\""},
                                {"tls_ca_file", "\"venue-ca.pem\""},
                                {"tls_min_version", "\"1.3\""}}),
                       envOf({{"DESK_KEY_PASSPHRASE", "c0rrect horse"}}));
  ASSERT_TRUE(sessions) << sessions.error().message();
  const SessionSettings& s = (*sessions)[0];
  EXPECT_EQ(s.TLSCertFile, "certs/desk.pem");
  EXPECT_EQ(s.TLSKeyFile, "/etc/fix/desk.key");
  EXPECT_EQ(s.TLSKeyPassword, "c0rrect horse");
  EXPECT_EQ(s.TLSCAFile, "venue-ca.pem");
  EXPECT_EQ(s.TLSMinVersion, "1.3");

  // Loaded with no variables at all, so NOT_SET is missing by itself. The version has to be
  // quoted, because a bare 1.3 is a float in TOML. The inline passphrase is refused as an unknown
  // key, which leaves the variable as the only way to give one.
  const BrokenCase cases[] = {
      {"passphrase variable unset", session({{"tls_key_password_env", "\"NOT_SET\""}}),
       ":7: key \"tls_key_password_env\": environment variable \"NOT_SET\" is not set"},
      {"passphrase inline", session({{"tls_key_password", "\"c0rrect horse\""}}),
       ":7: unknown key \"tls_key_password\" in [[session]]"},
      {"empty key path", session({{"tls_key_file", "\"\""}}),
       ":7: key \"tls_key_file\" must not be empty"},
      {"version as a number", session({{"tls_min_version", "1.3"}}),
       ":7: key \"tls_min_version\" must be a string"},
      // A backup is reached with the session's certificate.
      {"certificate of a backup",
       session() + "[[session.backup]]\nhost = \"b\"\nport = 1\ntls_cert_file = \"b.pem\"\n",
       ":10: unknown key \"tls_cert_file\" in [[session.backup]]"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto broken = load(c.content, envOf({}));
    ASSERT_FALSE(broken) << c.content;
    EXPECT_EQ(broken.error().message(), path + c.error) << c.content;
  }
}

}  // namespace
}  // namespace fix

namespace fix {
namespace {

// [session.fields] and raw_messages: each list in order, the _env lists
// after their plain one with their values secret; and the exact error for
// each refused entry.
TEST_F(SessionsFile, VenueFieldsAndRawMessageTypes) {
  // logon_env stands before logon in the file, yet its field is expected last: the order comes
  // from the rule that plain entries go first, not from the position of the lists. The sub-table
  // has to follow the session's own keys, since a key after its header would belong to it.
  const std::string text =
      session({{"raw_messages", "[\"U2\", \"AE\"]"}, {"unread_fields", "true"}}) +
      "[session.fields]\n"
      "logon_env = [\"5001=SECOND_PW\"]\n"
      "logon = [\"1408=FIX44-2.1\", \"96=tok=en==\"]\n"
      "order = [\"100=XLON\", \"5010=DESK-7\"]\n"
      "market_data = [\"207=LPX\", \"15=\"]\n"
      "message = [\"5020=A\"]\n";
  // The right side of the logon_env entry is the name of a variable, not a value: "5001=SECOND_PW"
  // becomes tag 5001 with the text "pw 2", marked secret. The entries of the plain lists are
  // expected without that mark.
  auto sessions = load(text, envOf({{"SECOND_PW", "pw 2"}}));
  ASSERT_TRUE(sessions) << sessions.error().message();
  const SessionSettings& s = sessions->at(0);
  EXPECT_EQ(s.RawMessageTypes, (std::vector<std::string>{"U2", "AE"}));
  EXPECT_TRUE(s.UnreadFields);
  // '=' inside a value is the value's: only the first one splits.
  EXPECT_EQ(
      s.Fields.Logon,
      (std::vector<Field>{{1408, "FIX44-2.1"}, {96, "tok=en=="}, {5001, "pw 2", /*Secret=*/true}}));
  EXPECT_EQ(s.Fields.Order, (std::vector<Field>{{100, "XLON"}, {5010, "DESK-7"}}));
  // "15=" is accepted with an empty value in this list, while "5000=" in the same list is refused
  // by the next test. Whether a value may be empty thus depends on the tag and not on the list
  // alone.
  EXPECT_EQ(s.Fields.MarketData, (std::vector<Field>{{207, "LPX"}, {15, ""}}));
  EXPECT_EQ(s.Fields.Message, (std::vector<Field>{{5020, "A"}}));
  // A list the file does not name stays empty; the entries under message are not copied into it.
  EXPECT_TRUE(s.Fields.Cancel.empty());
}

TEST_F(SessionsFile, RefusedVenueFieldsNameTheKeyAndTheTag) {
  struct Case {
    const char* what;
    std::string entry;  // a line of [session.fields], on line 8
    std::string error;
  };
  // A tag has to be a plain positive number that fits an int: 99999999999 is above 2147483647, and
  // "035" is refused for its leading zero before it could count as 35. Tags the session writes
  // itself are refused in whichever list they are tried here. For a variable with a control byte
  // the error names the variable and the byte, but does not print the value, which may be a
  // secret.
  const Case cases[] = {
      {"tag that is not a number", "order = [\"ab=1\"]",
       ":8: key \"order\": field tag \"ab\" is not a positive number"},
      {"tag zero", "order = [\"0=1\"]",
       ":8: key \"order\": field tag \"0\" is not a positive number"},
      {"negative tag", "order = [\"-5=1\"]",
       ":8: key \"order\": field tag \"-5\" is not a positive number"},
      {"leading zero", "order = [\"035=D\"]",
       ":8: key \"order\": field tag \"035\" is not a positive number"},
      {"tag beyond int", "order = [\"99999999999=1\"]",
       ":8: key \"order\": field tag \"99999999999\" is not a positive number"},
      {"no '='", "order = [\"5010\"]", ":8: key \"order\": \"5010\" is not \"tag=value\""},
      {"empty value", "order = [\"5010=\"]", ":8: key \"order\": field 5010: empty value"},
      {"empty value of a field the request does not write", "market_data = [\"5000=\"]",
       ":8: key \"market_data\": field 5000: empty value"},
      {"SOH in a value", "order = [\"5010=a\\u0001b\"]",
       ":8: key \"order\" holds control character 0x01"},
      {"MsgType", "order = [\"35=D\"]", ":8: key \"order\": field 35 is written by the session"},
      {"MsgSeqNum", "cancel = [\"34=9\"]",
       ":8: key \"cancel\": field 34 is written by the session"},
      {"CheckSum", "message = [\"10=000\"]",
       ":8: key \"message\": field 10 is written by the session"},
      {"OrigSendingTime", "replace = [\"122=x\"]",
       ":8: key \"replace\": field 122 is written by the session"},
      {"the Logon's HeartBtInt", "logon = [\"108=5\"]",
       ":8: key \"logon\": field 108 is written by the session"},
      {"the Logon's ResetSeqNumFlag", "logon = [\"141=Y\"]",
       ":8: key \"logon\": field 141 is written by the session"},
      {"unset variable", "logon_env = [\"5001=NOT_SET\"]",
       ":8: key \"logon_env\": environment variable \"NOT_SET\" is not set"},
      {"variable holding SOH", "logon_env = [\"5001=WITH_SOH\"]",
       ":8: key \"logon_env\": environment variable \"WITH_SOH\" holds control character 0x01"},
      {"unknown list", "orders = [\"1=x\"]", ":8: unknown key \"orders\" in [session.fields]"},
      {"not an array", "order = \"100=XLON\"", ":8: key \"order\" must be an array of strings"},
      {"array of integers", "order = [100]", ":8: key \"order\" must be an array of strings"},
  };
  // NOT_SET is left out so that its case fails at the lookup; WITH_SOH is found and fails only
  // when its value is checked.
  const EnvLookup env = envOf({{"WITH_SOH", "pa\x01ss"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sessions = load(session() + "[session.fields]\n" + c.entry + "\n", env);
    ASSERT_FALSE(sessions) << c.entry;
    EXPECT_EQ(sessions.error().message(), path + c.error) << c.entry;
  }
  // 108 belongs to the Logon only: an order may carry it.
  EXPECT_TRUE(load(session() + "[session.fields]\norder = [\"108=1\"]\n"));

  for (const auto& [value, error] : std::vector<std::pair<std::string, std::string>>{
           {"[\"U|2\"]",
            ":7: key \"raw_messages\": \"U|2\" is not a MsgType (1 to 16 letters and "
            "digits) or \"*\""},
           {"[\"\"]",
            ":7: key \"raw_messages\": \"\" is not a MsgType (1 to 16 letters and "
            "digits) or \"*\""},
           {"\"U2\"", ":7: key \"raw_messages\" must be an array of strings"}}) {
    auto sessions = load(session({{"raw_messages", value}}));
    ASSERT_FALSE(sessions) << value;
    EXPECT_EQ(sessions.error().message(), path + error);
  }
}

}  // namespace
}  // namespace fix
