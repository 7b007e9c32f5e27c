// The session table built from the environment, and the status snapshot of a
// freshly built gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fix/gateway_impl.h"
#include "fix/records_json.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/threads.h"

namespace fix {
namespace {

// Checks how environment variables become a GatewayConfig, and what a gateway built from one looks
// like before it connects. The fixture tests fill a FakeEnv, pass its lookup to
// configFromEnvironment, and then either inspect the configuration or error (readConfig) or build
// a gateway and look at its sessions (build). The NewFIXGatewayTest cases skip the environment and
// hand over a GatewayConfig value, mostly one broken in a single respect, to pin the exact refusal
// text. Variables, and any sequence file a test plants, must be in place before the build, because
// both are read during it. The four IDs here are the built-in table's, used wherever a check must
// hold for each of its sessions.
const char* const kSessionIDs[] = {"LMAX_PROD", "LMAX_DEMO", "RUZU1", "RUZU2"};

// inet_pton returns 1 only for a complete dotted-quad address and 0 for other text, so a host name
// such as "fix.example.net" and the empty string both give false. Nothing is resolved.
bool isDottedIPv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// An environment of its own, read through configFromEnvironment's lookup:
// the process environment is never touched.
class FakeEnv {
 public:
  // Overwrites an earlier value, so the table-driven tests can set the same variable again for
  // each row.
  void set(const std::string& key, const std::string& value) { vars_[key] = value; }
  void unset(const std::string& key) { vars_.erase(key); }
  // Sets the variable, or unsets it for null.
  void setOrUnset(const std::string& key, const char* value) {
    if (value) {
      set(key, value);
    } else {
      unset(key);
    }
  }
  // The returned function holds a pointer to this object, not a copy of the variables: later set
  // and unset calls show through it, and it must not outlive the FakeEnv. The text it returns
  // belongs to the map and stays valid only until that variable is changed or removed.
  EnvLookup lookup() const {
    return [this](const char* key) -> const char* {
      auto it = vars_.find(key);
      // Null means the variable is not there, as with getenv. A variable set to "" gives a
      // non-null pointer to empty text, so the tests can tell the two apart.
      return it == vars_.end() ? nullptr : it->second.c_str();
    };
  }

 private:
  std::map<std::string, std::string> vars_;
};

// An environment that holds only the store directory, a temporary one.
class GatewayConfigTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so dir already has its path. Without the
  // variable the store would go to ./fixstore under the working directory.
  GatewayConfigTest() { env.set("FIX_STORE_DIR", dir.path()); }

  // The configuration the environment gives when `error` is empty; else
  // checks that reading fails with `error`, and gives none.
  std::optional<GatewayConfig> readConfig(const std::string& error) {
    // Each call reads the variables as they are now, so one test can change env and call again.
    auto config = configFromEnvironment(env.lookup());
    if (!error.empty()) {
      if (config) {
        // ADD_FAILURE records the failure and carries on, so the caller still gets nullopt and its
        // loop moves to the next row.
        ADD_FAILURE() << "accepted; expected: " << error;
      } else {
        EXPECT_EQ(config.error().message(), error);
      }
      return std::nullopt;
    }
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // configuration that was read.
    EXPECT_TRUE(config.has_value()) << config.error().message();
    // EXPECT_TRUE does not leave the function, so this return keeps the dereference below from
    // touching a missing value.
    if (!config) return std::nullopt;
    return std::move(*config);
  }

  // For environments that are expected to be valid; rows that expect an error go through
  // readConfig. The checks are EXPECT because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns one. Each call builds a new gateway from the current
  // variables.
  std::shared_ptr<GatewayImpl> build() {
    auto config = configFromEnvironment(env.lookup());
    EXPECT_TRUE(config.has_value());
    auto gw = newGatewayImpl(*config, Timings::production());
    EXPECT_TRUE(gw.has_value());
    return *gw;
  }

  // Declared first, so it is constructed before the constructor body needs its path and destroyed
  // after env and log.
  testing::TempDir dir;
  FakeEnv env;
  // In place before the test body starts, so it already captures the lines logged while a gateway
  // is being built.
  testing::LogCapture log;
};

// Pins the built-in table with only FIX_STORE_DIR set. The two RUZU sessions share port and proxy
// defaults and use their own ID as sender and user name, while the LMAX pair has fixed names, port
// 443 and no proxy.
TEST_F(GatewayConfigTest, DefaultsWithNoVariablesSet) {
  auto gw = build();
  for (const char* id : {"RUZU1", "RUZU2"}) {
    SCOPED_TRACE(id);
    auto s = gw->session(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->settings().ID, id);
    EXPECT_TRUE(isDottedIPv4(s->settings().Host)) << s->settings().Host;
    EXPECT_EQ(s->settings().Port, 12336);
    EXPECT_EQ(s->settings().SenderCompID, id);
    EXPECT_EQ(s->settings().TargetCompID, "RUZU");
    EXPECT_EQ(s->settings().Username, id);
    EXPECT_EQ(s->settings().Password, "");
    // Only the length of the default account is pinned here, not its text.
    EXPECT_EQ(s->settings().TradingAccount.size(), 5u);
    EXPECT_FALSE(s->settings().SSL);
    EXPECT_TRUE(s->settings().UseProxy);
    EXPECT_TRUE(isDottedIPv4(s->settings().ProxyHost)) << s->settings().ProxyHost;
    EXPECT_EQ(s->settings().ProxyPort, 49527);
    EXPECT_EQ(s->settings().ProxyUsername, "");
    EXPECT_EQ(s->settings().ProxyPassword, "");
    EXPECT_FALSE(s->settings().ResetSeqNumFlag);
  }
  EXPECT_EQ(gw->session("RUZU1")->settings().Name, "RUZU Trading Account");
  EXPECT_EQ(gw->session("RUZU2")->settings().Name, "RUZU Market Data Feed");

  // One row per LMAX session with the values that differ between the two; what they share is
  // checked in the loop body.
  struct Venue {
    const char *id, *name, *sender, *target;
  };
  for (const Venue& v : {Venue{"LMAX_PROD", "LMAX Exchange", "OSKEN_BROKER", "LMAX"},
                         Venue{"LMAX_DEMO", "LMAX Demo", "OSKEN_BROKER_DEMO", "LMAX_DEMO"}}) {
    SCOPED_TRACE(v.id);
    auto s = gw->session(v.id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->settings().Name, v.name);
    // The host's text is left open: it must not be empty, and the check after the loop requires
    // the two venues to have different ones.
    EXPECT_FALSE(s->settings().Host.empty());
    EXPECT_EQ(s->settings().Port, 443);
    EXPECT_EQ(s->settings().SenderCompID, v.sender);
    EXPECT_EQ(s->settings().TargetCompID, v.target);
    EXPECT_EQ(s->settings().Username, "");
    EXPECT_EQ(s->settings().Password, "");
    EXPECT_EQ(s->settings().TradingAccount, "");
    EXPECT_FALSE(s->settings().SSL);
    EXPECT_FALSE(s->settings().UseProxy);
    EXPECT_EQ(s->settings().ProxyHost, "");
    EXPECT_EQ(s->settings().ProxyPort, 0);
    EXPECT_FALSE(s->settings().ResetSeqNumFlag);
  }
  EXPECT_NE(gw->session("LMAX_PROD")->settings().Host, gw->session("LMAX_DEMO")->settings().Host);

  // State rather than settings: nothing has connected and the store directory is empty, so each
  // session has no connection, a zero heartbeat time and both sequence numbers at 0.
  for (const char* id : kSessionIDs) {
    auto s = gw->session(id);
    EXPECT_EQ(s->BeginString, "FIX.4.4");
    EXPECT_EQ(s->status(), "DISCONNECTED");
    EXPECT_EQ(s->info().LastHeartbeat, kZeroTime);
    EXPECT_EQ(s->connectionForTest(), nullptr);
    EXPECT_EQ(s->numbers().out, 0);
    EXPECT_EQ(s->numbers().in, 0);
    EXPECT_EQ(s->storeDirectory(), dir.path());
  }
  // An unknown ID gives null rather than a new session, which is what makes the ASSERT_NE null
  // checks above meaningful.
  EXPECT_EQ(gw->session("RUZU3"), nullptr);
}

// The total and the per-session counts work together. If RUZU1 were logged twice and RUZU2 not at
// all, the total would still be 4, but the count for each ID would fail.
TEST_F(GatewayConfigTest, OneNoStoredNumbersLinePerSession) {
  auto gw = build();
  EXPECT_EQ(log.count("[FIX] No stored sequence numbers for "), 4u);
  for (const char* id : kSessionIDs) {
    EXPECT_EQ(log.count(fmt::format("[FIX] No stored sequence numbers for {}, starting fresh", id)),
              1u);
  }
}

TEST_F(GatewayConfigTest, StoreDirDefaultsToFixstoreInTheWorkingDirectory) {
  // Undoes what the fixture's constructor set, so that the default applies.
  env.unset("FIX_STORE_DIR");
  // The working directory belongs to the whole process. It is changed before the build, because
  // that is when the relative store path is created, and put back before the checks so that a
  // failing one cannot leave later tests in the temporary directory.
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto gw = build();
  std::filesystem::current_path(oldCwd);
  EXPECT_EQ(gw->session("RUZU2")->storeDirectory(), "./fixstore");
  // The directory setting keeps its leading "./" while the sequence file's path comes out without
  // it, so the two texts differ although they name the same place.
  EXPECT_EQ(gw->session("RUZU2")->sequenceFilePathForTest(), "fixstore/RUZU2.seqnums");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("fixstore")));
}

TEST_F(GatewayConfigTest, StoreDirIsCreatedWithItsParents) {
  // Fixes the umask for this test, so the expected 0755 does not depend on the shell that started
  // it.
  testing::ScopedUmask umask(022);
  const std::string store = dir.file("a/b/c");
  env.set("FIX_STORE_DIR", store);
  auto gw = build();
  ASSERT_TRUE(std::filesystem::is_directory(store));
  EXPECT_EQ(testing::permissionBits(store), 0755);
  EXPECT_EQ(testing::permissionBits(dir.file("a")), 0755);
  // And it is where the session files go.
  auto s = gw->session("RUZU2");
  // Taking the first outgoing number gives 1 and saves it at once: the file read next holds "1:0",
  // the outgoing number before the incoming one.
  EXPECT_EQ(s->takeOutSeqNum(), 1);
  EXPECT_EQ(testing::readFile(store + "/RUZU2.seqnums"), "1:0");
}

// Directories made for the store get 0755 less the umask, whatever the
// umask lets through; one that was there keeps its mode.
TEST_F(GatewayConfigTest, StoreDirModeIs0755LessTheUmask) {
  struct Case {
    mode_t umask;
    int want;
  };
  // The wanted mode is 0755 with the umask's bits cleared: 027 gives 0750 and 077 gives 0700. 002
  // changes nothing, because 0755 has no group write bit to clear, and a umask of 0 must still
  // give 0755, not 0777.
  const Case cases[] = {{022, 0755}, {002, 0755}, {0, 0755}, {027, 0750}, {077, 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    testing::ScopedUmask umask(c.umask);
    // The umask in octal names the directory (u22, u2, u0, u27, u77), so each row starts with a
    // new one. create_directory returns false for one that exists, which would end the test.
    const std::string top = dir.file(fmt::format("u{:o}", c.umask));
    ASSERT_TRUE(std::filesystem::create_directory(top));
    // permissions sets the mode outright, untouched by the umask. 0777 differs from each wanted
    // mode, so a build that changed the existing directory would show in the last check of the
    // loop.
    std::filesystem::permissions(top, std::filesystem::perms::all);
    // Two levels are missing below top, so both the parent and the store itself are created, and
    // the trailing slash must not get in the way.
    env.set("FIX_STORE_DIR", top + "/a/store/");
    build();
    EXPECT_EQ(testing::permissionBits(top + "/a/store"), c.want);
    EXPECT_EQ(testing::permissionBits(top + "/a"), c.want);
    EXPECT_EQ(testing::permissionBits(top), 0777);
  }
}

// A store that cannot be made is no reason to refuse the gateway: all four sessions are there, and
// each reports that it starts without stored numbers.
TEST_F(GatewayConfigTest, StoreDirThatCannotBeCreatedDoesNotStopConstruction) {
  env.set("FIX_STORE_DIR", dir.unusableDir());
  auto gw = build();
  EXPECT_EQ(gw->GetDetailedStatus().size(), 4u);
  EXPECT_EQ(log.count("[FIX] No stored sequence numbers for "), 4u);
}

TEST_F(GatewayConfigTest, EmptyTextCountsAsUnset) {
  // Only empty text falls back to the default. " a b " comes through with its blanks, which shows
  // that the host is neither trimmed nor checked at this point.
  for (const char* host : {"", "fix.example.net", " a b "}) {
    env.set("RUZU_HOST", host);
    const std::string want = *host ? host : "127.0.0.1";
    EXPECT_EQ(build()->session("RUZU2")->settings().Host, want) << "RUZU_HOST=\"" << host << "\"";
  }
}

TEST_F(GatewayConfigTest, PortsAreReadAsDecimalIntegers) {
  // Two expected ports, because the same bad text falls back to a different default in each
  // variable: 12336 for the host and 49527 for the proxy.
  struct Case {
    const char* value;
    int64_t port, proxyPort;
  };
  // An optional sign and decimal digits within int64; anything else keeps
  // the default.
  const Case cases[] = {
      {"letters", 12336, 49527},
      {"12 34", 12336, 49527},
      {"", 12336, 49527},
      {" 1", 12336, 49527},
      {"1 ", 12336, 49527},
      {"0x10", 12336, 49527},
      {"99999999999999999999", 12336, 49527},
      {"+7", 7, 7},
      {"-5", -5, -5},
      {"0", 0, 0},
      {"443", 443, 443},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    env.set("RUZU_PORT", c.value);
    env.set("RUZU_PROXY_PORT", c.value);
    auto gw = build();
    for (const char* id : {"RUZU1", "RUZU2"}) {
      EXPECT_EQ(gw->session(id)->settings().Port, c.port)
          << id << " RUZU_PORT=\"" << c.value << "\"";
      EXPECT_EQ(gw->session(id)->settings().ProxyPort, c.proxyPort) << id;
    }
    // The LMAX sessions do not read RUZU_PORT, so their 443 holds whatever the row sets.
    EXPECT_EQ(gw->session("LMAX_PROD")->settings().Port, 443);
  }
}

TEST_F(GatewayConfigTest, FlagsAreTrueOnlyForExactlyTrue) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ssl, useProxy, resetSeq;
  };
  // Unset and empty keep each flag's own default, which is true for the proxy and false for the
  // other two. Other text counts as false unless it is exactly "true", so "TRUE" does not leave
  // the proxy at its default but turns it off.
  const Case cases[] = {
      {nullptr, false, true, false},  {"", false, true, false},
      {"true", true, true, true},     {"TRUE", false, false, false},
      {"True", false, false, false},  {"1", false, false, false},
      {"yes", false, false, false},   {" true", false, false, false},
      {"true ", false, false, false}, {"false", false, false, false},
      {"0", false, false, false},
  };
  for (const auto& c : cases) {
    // All three variables get the same text, so one row shows how the differing defaults react to
    // it.
    for (const char* v : {"RUZU_SSL", "RUZU_USE_PROXY", "FIX_RESET_SEQ"})
      env.setOrUnset(v, c.value);
    auto gw = build();
    const std::string shown = c.value ? fmt::format("\"{}\"", c.value) : "unset";
    for (const char* id : {"RUZU1", "RUZU2"}) {
      auto s = gw->session(id);
      EXPECT_EQ(s->settings().SSL, c.ssl) << id << " RUZU_SSL=" << shown;
      EXPECT_EQ(s->settings().UseProxy, c.useProxy) << id << " RUZU_USE_PROXY=" << shown;
      EXPECT_EQ(s->settings().ResetSeqNumFlag, c.resetSeq) << id << " FIX_RESET_SEQ=" << shown;
    }
    // The venue sessions never take these from the environment.
    for (const char* id : {"LMAX_PROD", "LMAX_DEMO"}) {
      auto s = gw->session(id);
      EXPECT_FALSE(s->settings().SSL || s->settings().UseProxy || s->settings().ResetSeqNumFlag)
          << id << " " << shown;
    }
  }
}

// Every session of the built-in table takes FIX_RECONNECT_INTERVAL; a value
// that is not whole seconds from 0 to 3600 is a configuration error, not a
// silent default.
TEST_F(GatewayConfigTest, ReconnectIntervalAppliesToEverySession) {
  const std::string kRule =
      "FIX_RECONNECT_INTERVAL must be a whole number of seconds from 0 to 3600";
  struct Case {
    const char* value;  // nullptr: unset
    int64_t seconds;
    std::string error;  // empty: accepted
  };
  // Both edges are covered: 3600 is taken and 3601 refused, while 0 is valid and the same as
  // unset. An explicit plus sign is allowed, so "+5" means 5. The refused text is quoted in the
  // error with its newline escaped.
  const Case cases[] = {
      {nullptr, 0, ""},
      {"", 0, ""},
      {"0", 0, ""},
      {"5", 5, ""},
      {"+5", 5, ""},
      {"3600", 3600, ""},
      {"-1", 0, kRule + ", not \"-1\""},
      {"3601", 0, kRule + ", not \"3601\""},
      {"99999999999999999999", 0, kRule + ", not \"99999999999999999999\""},
      {"1.5", 0, kRule + ", not \"1.5\""},
      {"5s", 0, kRule + ", not \"5s\""},
      {" 5", 0, kRule + ", not \" 5\""},
      {"five", 0, kRule + ", not \"five\""},
      {"1\n2", 0, kRule + ", not \"1\\n2\""},  // one line in the log
  };
  for (const Case& c : cases) {
    const std::string shown = c.value ? fmt::format("\"{}\"", c.value) : "unset";
    SCOPED_TRACE("FIX_RECONNECT_INTERVAL=" + shown);
    env.setOrUnset("FIX_RECONNECT_INTERVAL", c.value);
    auto config = readConfig(c.error);
    // Rows that expect an error end here, since readConfig has already compared the message and
    // returned nullopt. The same goes for accepted rows whose reading failed.
    if (!config) continue;
    ASSERT_EQ(config->Sessions.size(), 4u);
    for (const SessionSettings& s : config->Sessions) {
      EXPECT_EQ(s.ReconnectInterval, std::chrono::seconds(c.seconds)) << s.ID;
    }
  }
}

// FIX_QUEUE_WAIT sets how the gateway's queues are taken (built-in table or
// sessions file); FIX_BUSY_POLL and FIX_READER_CPU set every built-in
// session's reader. Bad values are errors.
TEST_F(GatewayConfigTest, LatencySettings) {
  // In rows with an error text, wait, busy and cpu are not looked at, because readConfig gives no
  // configuration to compare them with.
  struct Case {
    const char* queueWait;
    const char* busyPoll;
    const char* readerCPU;
    WaitStrategy wait;
    bool busy;
    int cpu;
    std::string error;  // empty: accepted
  };
  // "TRUE" leaves busy polling off, as with the other flags. An empty FIX_READER_CPU counts as
  // unset and gives -1, the value for no CPU chosen, yet the text "-1" is refused: only 0 to 1023
  // may be written.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, WaitStrategy::kBlocking, false, -1, ""},
      {"blocking", "false", "", WaitStrategy::kBlocking, false, -1, ""},
      {"spin-yield", "true", "0", WaitStrategy::kSpinYield, true, 0, ""},
      {"busy-spin", "TRUE", "1023", WaitStrategy::kBusySpin, false, 1023, ""},
      {"spin", nullptr, nullptr, WaitStrategy::kBlocking, false, -1,
       "FIX_QUEUE_WAIT must be blocking, spin-yield or busy-spin, not \"spin\""},
      {nullptr, nullptr, "-1", WaitStrategy::kBlocking, false, -1,
       "FIX_READER_CPU must be a CPU number from 0 to 1023, not \"-1\""},
      {nullptr, nullptr, "1024", WaitStrategy::kBlocking, false, -1,
       "FIX_READER_CPU must be a CPU number from 0 to 1023, not \"1024\""},
      {nullptr, nullptr, "one", WaitStrategy::kBlocking, false, -1,
       "FIX_READER_CPU must be a CPU number from 0 to 1023, not \"one\""},
  };
  // FIX_LOG_CPU, read the same way, is the process's log writer's CPU.
  env.set("FIX_LOG_CPU", "x");
  // readConfig compares the message itself and returns nullopt whenever an error is expected, so
  // the ASSERT adds little; the real check is inside the call.
  ASSERT_FALSE(readConfig("FIX_LOG_CPU must be a CPU number from 0 to 1023, not \"x\""));
  env.set("FIX_LOG_CPU", "0");
  auto logCPU = readConfig("");
  ASSERT_TRUE(logCPU);
  EXPECT_EQ(logCPU->LogWriterCPU, 0);
  // Removed before the loop, which expects LogWriterCPU to be -1 in each accepted row and builds
  // gateways that would otherwise place the process's log writer on CPU 0.
  env.unset("FIX_LOG_CPU");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("FIX_QUEUE_WAIT={} FIX_BUSY_POLL={} FIX_READER_CPU={}",
                             c.queueWait ? c.queueWait : "unset", c.busyPoll ? c.busyPoll : "unset",
                             c.readerCPU ? c.readerCPU : "unset"));
    env.setOrUnset("FIX_QUEUE_WAIT", c.queueWait);
    env.setOrUnset("FIX_BUSY_POLL", c.busyPoll);
    env.setOrUnset("FIX_READER_CPU", c.readerCPU);
    auto config = readConfig(c.error);
    if (!config) continue;
    EXPECT_EQ(config->QueueWait, c.wait);
    EXPECT_EQ(config->LogWriterCPU, -1);
    for (const SessionSettings& s : config->Sessions) {
      EXPECT_EQ(s.BusyPoll, c.busy) << s.ID;
      EXPECT_EQ(s.ReaderCPU, c.cpu) << s.ID;
    }
    // The gateway's queues take the setting.
    auto gw = newGatewayImpl(*config, Timings::production());
    ASSERT_TRUE(gw.has_value());
    EXPECT_EQ((*gw)->GetMarketData().waitStrategy(), c.wait);
    EXPECT_EQ((*gw)->GetSecurityLists().waitStrategy(), c.wait);
  }
}

// RUZU_ variables go to both RUZU sessions, RUZU1_ and RUZU2_ ones only to the session they name.
// Distinct values such as "S1" and "S2" would expose a mix-up, and the blanks in " T " show that
// nothing is trimmed.
TEST_F(GatewayConfigTest, TextVariablesAreTakenAsTheyAre) {
  env.set("RUZU_HOST", "fix.example.net");
  env.set("RUZU1_SENDER_COMP_ID", "S1");
  env.set("RUZU2_SENDER_COMP_ID", "S2");
  env.set("RUZU_TARGET_COMP_ID", " T ");
  env.set("RUZU1_USERNAME", "u1");
  env.set("RUZU2_USERNAME", "u2");
  env.set("RUZU1_PASSWORD", "p1");
  env.set("RUZU2_PASSWORD", "p2");
  env.set("RUZU_TRADING_ACCOUNT", "12345");
  env.set("RUZU_PROXY_HOST", "10.1.2.3");
  env.set("RUZU_PROXY_USERNAME", "pu");
  env.set("RUZU_PROXY_PASSWORD", "pp");
  auto gw = build();
  auto one = gw->session("RUZU1"), two = gw->session("RUZU2");
  for (auto& s : {one, two}) {
    EXPECT_EQ(s->settings().Host, "fix.example.net");
    EXPECT_EQ(s->settings().TargetCompID, " T ");
    EXPECT_EQ(s->settings().TradingAccount, "12345");
    EXPECT_EQ(s->settings().ProxyHost, "10.1.2.3");
    EXPECT_EQ(s->settings().ProxyUsername, "pu");
    EXPECT_EQ(s->settings().ProxyPassword, "pp");
  }
  EXPECT_EQ(one->settings().SenderCompID, "S1");
  EXPECT_EQ(two->settings().SenderCompID, "S2");
  EXPECT_EQ(one->settings().Username, "u1");
  EXPECT_EQ(two->settings().Username, "u2");
  EXPECT_EQ(one->settings().Password, "p1");
  EXPECT_EQ(two->settings().Password, "p2");
  // The LMAX sessions must not pick up credentials set for the RUZU ones.
  EXPECT_EQ(gw->session("LMAX_PROD")->settings().Password, "");
  EXPECT_EQ(gw->session("LMAX_PROD")->settings().Username, "");
}

// The bound on messages kept after a failed append: from the environment,
// at least 1 (the gateway is not built with less).
TEST_F(GatewayConfigTest, MaxUnsavedMessages) {
  struct Case {
    std::string value;
    int64_t want;
  };
  // Empty text gives the default of 10,000, and 1 is the smallest bound accepted.
  for (const Case& c : {Case{"", 10'000}, Case{"25", 25}, Case{"1", 1}}) {
    SCOPED_TRACE(c.value);
    env.set("FIX_MAX_UNSAVED_MESSAGES", c.value);
    const auto config = readConfig("");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->MaxUnsavedMessages, c.want);
  }
  // The bound is enforced when the gateway is built, so a configuration put together by hand is
  // refused too. These values go straight to NewFIXGateway, past the environment.
  for (const int64_t bad : {int64_t{0}, int64_t{-5}}) {
    auto gw = NewFIXGateway(GatewayConfig{.StoreDir = dir.path(), .MaxUnsavedMessages = bad});
    ASSERT_FALSE(gw.has_value());
    EXPECT_EQ(gw.error().message(),
              "MaxUnsavedMessages must be at least 1, not " + std::to_string(bad));
  }
}

TEST_F(GatewayConfigTest, EachSessionHasItsOwnMessageStore) {
  auto gw = build();
  // The message is stored under sequence number 1 in one session only. The others are then asked
  // for the same number, so a store shared between sessions would return "one" for them as well.
  gw->session("RUZU1")->outbound().store(1, "one");
  EXPECT_EQ(gw->session("RUZU1")->outbound().stored(1), "one");
  for (const char* id : {"RUZU2", "LMAX_PROD", "LMAX_DEMO"}) {
    EXPECT_EQ(gw->session(id)->outbound().stored(1), std::nullopt) << id;
  }
}

TEST_F(GatewayConfigTest, FreshStatusSnapshot) {
  // Written before the build, which is when stored numbers are loaded. The text is outgoing then
  // incoming, so RUZU2 starts at 42 and 17 while the three sessions without a file start at 0.
  testing::writeFile(dir.file("RUZU2.seqnums"), "42:17");
  auto gw = build();
  const auto status = gw->GetDetailedStatus();
  ASSERT_EQ(status.size(), 4u);
  for (const char* id : kSessionIDs) {
    SCOPED_TRACE(id);
    // Stops the test here with the ID in the trace, where at() below would throw for a missing
    // key.
    ASSERT_TRUE(status.contains(id));
    const SessionInfo& info = status.at(id);
    auto s = gw->session(id);
    EXPECT_EQ(info.ID, id);
    EXPECT_EQ(info.Name, s->settings().Name);
    EXPECT_EQ(info.Status, "DISCONNECTED");
    EXPECT_EQ(info.LastHeartbeat, kZeroTime);
    EXPECT_EQ(info.Host, s->settings().Host);
    EXPECT_EQ(info.Port, s->settings().Port);
    EXPECT_EQ(info.SenderCompID, s->settings().SenderCompID);
    EXPECT_EQ(info.TargetCompID, s->settings().TargetCompID);
    EXPECT_EQ(info.TradingAccount, s->settings().TradingAccount);
    // The std::string makes this a comparison of text; comparing the two char pointers would
    // compare addresses.
    const bool loaded = std::string(id) == "RUZU2";
    EXPECT_EQ(info.OutSeqNum, loaded ? 42 : 0);
    EXPECT_EQ(info.InSeqNum, loaded ? 17 : 0);
  }
}

TEST_F(GatewayConfigTest, SessionInfoJsonHasItsKeysAndNoSecrets) {
  // The credentials set here all contain "secret", so one search of the JSON text finds a leak of
  // any of them. The proxy host has no such word and is searched for by its address.
  env.set("RUZU2_USERNAME", "secret-user");
  env.set("RUZU2_PASSWORD", "secret-pass");
  env.set("RUZU_PROXY_HOST", "10.9.9.9");
  env.set("RUZU_PROXY_USERNAME", "secret-proxy-user");
  env.set("RUZU_PROXY_PASSWORD", "secret-proxy-pass");
  auto gw = build();
  const nlohmann::json j = gw->GetDetailedStatus().at("RUZU2");
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  // Compared as a whole set, so a key that is added fails the test just as a missing one does. A
  // new field in the JSON has to be listed here, which is the moment to consider whether it may be
  // shown.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "status", "outSeqNum", "inSeqNum",
                                         "lastHeartbeat", "lastReceived", "host", "port",
                                         "senderCompID", "targetCompID", "tradingAccount",
                                         "hostInUse", "portInUse", "dropped", "seqFileSaveFailures",
                                         "messageStoreWriteFailures", "unsavedMessagesDropped"}));
  EXPECT_EQ(j["id"], "RUZU2");
  EXPECT_EQ(j["name"], "RUZU Market Data Feed");
  EXPECT_EQ(j["status"], "DISCONNECTED");
  EXPECT_EQ(j["lastHeartbeat"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["lastReceived"], "0001-01-01T00:00:00Z");  // nothing received yet
  // The type is checked separately because nlohmann compares numbers by value: 12336.0 would equal
  // 12336.
  EXPECT_TRUE(j["outSeqNum"].is_number_integer());
  EXPECT_TRUE(j["port"].is_number_integer());
  EXPECT_EQ(j["port"], 12336);
  EXPECT_EQ(j["hostInUse"], "");  // nothing while disconnected
  EXPECT_EQ(j["portInUse"], 0);
  EXPECT_EQ(j["dropped"], (nlohmann::json{{"marketData", 0},
                                          {"mdRejects", 0},
                                          {"positions", 0},
                                          {"trades", 0},
                                          {"orderStatuses", 0},
                                          {"securityLists", 0}}));
  EXPECT_EQ(j["seqFileSaveFailures"], 0);
  EXPECT_EQ(j["messageStoreWriteFailures"], 0);
  EXPECT_EQ(j["unsavedMessagesDropped"], 0);
  // Searching the complete dump also covers nested objects and keys, not only the fields compared
  // above.
  const std::string text = j.dump();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("10.9.9.9"), std::string::npos) << text;
}

TEST_F(GatewayConfigTest, SessionsFileReplacesTheBuiltInTable) {
  // The file names the variable that holds the password, not the password itself, so LP9_PW must
  // be in the same environment that is passed to configFromEnvironment.
  testing::writeFile(dir.file("s.toml"),
                     "[[session]]\nid = \"LP9\"\nhost = \"h\"\nport = 7\n"
                     "sender_comp_id = \"ME\"\ntarget_comp_id = \"LP\"\n"
                     "password_env = \"LP9_PW\"\n");
  env.set("FIX_SESSIONS_FILE", dir.file("s.toml"));
  env.set("LP9_PW", "pw9");
  // These three would change the built-in table or, for the interval, make reading fail. With a
  // sessions file they have no effect: the flag stays false and the interval 0.
  env.set("RUZU_HOST", "ignored.example");
  env.set("FIX_RESET_SEQ", "true");
  env.set("FIX_RECONNECT_INTERVAL", "not read with a file");
  auto config = configFromEnvironment(env.lookup());
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // FIX_STORE_DIR is still read from the environment when the sessions come from a file.
  EXPECT_EQ(config->StoreDir, dir.path());
  ASSERT_EQ(config->Sessions.size(), 1u);
  EXPECT_EQ(config->Sessions[0].ID, "LP9");
  EXPECT_EQ(config->Sessions[0].Password, "pw9");
  EXPECT_FALSE(config->Sessions[0].ResetSeqNumFlag);
  EXPECT_EQ(config->Sessions[0].ReconnectInterval, std::chrono::seconds(0));

  // The file's errors come back whole; an empty FIX_SESSIONS_FILE counts as unset.
  env.set("FIX_SESSIONS_FILE", dir.file("missing.toml"));
  auto missing = configFromEnvironment(env.lookup());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), dir.file("missing.toml") + ": No such file or directory");
  env.set("FIX_SESSIONS_FILE", "");
  env.unset("FIX_RECONNECT_INTERVAL");  // the built-in table would read it
  auto builtIn = configFromEnvironment(env.lookup());
  ASSERT_TRUE(builtIn.has_value());
  EXPECT_EQ(builtIn->Sessions.size(), 4u);
}

// ---- Building from a configuration value ----

TEST(NewFIXGatewayTest, BuildsTheSessionsItIsGiven) {
  testing::TempDir dir;
  testing::LogCapture log;
  GatewayConfig config{.StoreDir = dir.file("store"),
                       .Sessions = {SessionSettings{.ID = "LP-A.1", .Host = "127.0.0.1", .Port = 1},
                                    SessionSettings{.ID = "B", .Name = "Venue B"}}};
  auto gw = NewFIXGateway(config);
  ASSERT_TRUE(gw.has_value()) << gw.error().message();
  const auto status = (*gw)->GetDetailedStatus();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status.at("LP-A.1").Name, "LP-A.1");  // the name defaults to the ID
  EXPECT_EQ(status.at("B").Name, "Venue B");
  EXPECT_EQ(status.at("B").Status, kDisconnected);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("store")));
  EXPECT_TRUE(log.contains("[FIX] No stored sequence numbers for LP-A.1, starting fresh"));
  // RUZU2 is in the built-in table but not in this configuration. The error shows that the given
  // sessions replace that table rather than add to it.
  auto missing = (*gw)->Connect("RUZU2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "session not found: RUZU2");
}

TEST(NewFIXGatewayTest, RefusesIDsThatCannotNameAFile) {
  testing::TempDir dir;
  const std::string kRule = "1 to 64 of A-Z a-z 0-9 _ . -, not starting with '.'";
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  };
  // The rows cover an empty ID, path characters, a leading dot, a blank, a control byte, one
  // character over the limit of 64, and a repeat that is not next to its first use. The control
  // byte's literal is split because a hex escape runs on through hex digits: "\x01b" would be read
  // as one escape.
  const Case cases[] = {
      {{""}, "invalid session id \"\": " + kRule},
      {{"../etc"}, "invalid session id \"../etc\": " + kRule},
      {{".hidden"}, "invalid session id \".hidden\": " + kRule},
      {{"a/b"}, "invalid session id \"a/b\": " + kRule},
      {{"a b"}, "invalid session id \"a b\": " + kRule},
      {{"a\x01"
        "b"},
       "invalid session id \"a\x01"
       "b\": " +
           kRule},
      {{std::string(65, 'x')}, "invalid session id \"" + std::string(65, 'x') + "\": " + kRule},
      {{"A", "B", "A"}, "duplicate session id \"A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    GatewayConfig config{.StoreDir = dir.path()};
    for (const auto& id : c.ids) config.Sessions.push_back(SessionSettings{.ID = id});
    auto gw = NewFIXGateway(config);
    ASSERT_FALSE(gw.has_value());
    EXPECT_EQ(gw.error().message(), c.error);
  }
  // Nothing was written for a refused configuration.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(NewFIXGatewayTest, RefusesIntervalsOutOfRange) {
  testing::TempDir dir;
  using std::chrono::seconds;
  // The last two fields default to valid values, 120 seconds and 0, so a row that leaves them out
  // tests only its intervals.
  struct Case {
    seconds heartBtInt, reconnect;
    std::string error;
    seconds maxLatency{120};
    int64_t resendChunkSize = 0;
  };
  // Each row breaks one limit and leaves the rest valid, so the message can only come from that
  // limit. The values sit just outside the range, such as 3601 against 3600 and 86401 against
  // 86400, with -30 added for a heartbeat far below its minimum.
  const Case cases[] = {
      {seconds(30), seconds(-1),
       "reconnect interval of session \"A\" must be from 0 to 3600 seconds"},
      {seconds(30), seconds(3601),
       "reconnect interval of session \"A\" must be from 0 to 3600 seconds"},
      {seconds(0), seconds(0), "heartbeat interval of session \"A\" must be at least 1 second"},
      {seconds(-30), seconds(0), "heartbeat interval of session \"A\" must be at least 1 second"},
      {seconds(30), seconds(0), "max latency of session \"A\" must be from 0 to 86400 seconds",
       seconds(-1)},
      {seconds(30), seconds(0), "max latency of session \"A\" must be from 0 to 86400 seconds",
       seconds(86401)},
      {seconds(30), seconds(0), "resend chunk size of session \"A\" must be 0 (none) or more",
       seconds(120), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto gw = NewFIXGateway(
        GatewayConfig{.StoreDir = dir.path(),
                      .Sessions = {SessionSettings{.ID = "A",
                                                   .HeartBtInt = c.heartBtInt,
                                                   .ReconnectInterval = c.reconnect,
                                                   .MaxLatency = c.maxLatency,
                                                   .ResendChunkSize = c.resendChunkSize}}});
    ASSERT_FALSE(gw.has_value());
    EXPECT_EQ(gw.error().message(), c.error);
  }
  // The least interval is taken.
  EXPECT_TRUE(NewFIXGateway(
                  GatewayConfig{.StoreDir = dir.path(),
                                .Sessions = {SessionSettings{.ID = "A", .HeartBtInt = seconds(1)}}})
                  .has_value());
}

TEST(NewFIXGatewayTest, RefusesABrokenSchedule) {
  testing::TempDir dir;
  // The start time and the zone are well formed and only the end time lacks its seconds, so the
  // error must name end_time and quote "17:00".
  auto gw =
      NewFIXGateway(GatewayConfig{.StoreDir = dir.path(),
                                  .Sessions = {SessionSettings{.ID = "A",
                                                               .StartTime = "17:00:00",
                                                               .EndTime = "17:00",
                                                               .TimeZone = "America/New_York"}}});
  ASSERT_FALSE(gw.has_value());
  EXPECT_EQ(gw.error().message(), "end_time of session \"A\" must be HH:MM:SS, not \"17:00\"");
  // The refusal comes before anything is written to the store directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(NewFIXGatewayTest, RefusesBackupsWithoutHostOrPort) {
  testing::TempDir dir;
  // Backups are counted from 1 in the message. A valid one comes first in the list, so "backup 2"
  // shows that the faulty entry is named and not just the first.
  const std::string error = "backup 2 of session \"A\" needs a host and a port from 1 to 65535";
  // An empty host with a valid port, then a valid host with the ports just outside the range on
  // either side, 0 and 65536.
  for (const Endpoint& bad : {Endpoint{.Host = "", .Port = 1}, Endpoint{.Host = "b", .Port = 0},
                              Endpoint{.Host = "b", .Port = 65536}}) {
    auto gw = NewFIXGateway(GatewayConfig{
        .StoreDir = dir.path(),
        .Sessions = {SessionSettings{.ID = "A", .Backups = {{.Host = "ok", .Port = 1}, bad}}}});
    ASSERT_FALSE(gw.has_value());
    EXPECT_EQ(gw.error().message(), error);
  }
}

// The log writer is the process's: a gateway built with a CPU for it puts it
// there. A CPU the machine refuses is reported and leaves the writer where
// it was; so does a gateway built without one.
TEST(NewFIXGatewayTest, PlacesTheLogWriterOnItsCPU) {
  testing::TempDir dir;
  testing::LogCapture log;
  // One line has to be logged first, so that the writer thread exists when it is looked up by
  // name.
  logText("[FIX] starts the logger");
  const int tid = testing::threadNamed("fix-log");
  ASSERT_NE(tid, 0);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(tid, sizeof allowed, &allowed), 0);
  // With a single allowed CPU the mask has one bit from the start, and the checks below would pass
  // without any pinning.
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "on one CPU every thread looks pinned";
  // Back to every CPU, for the tests that follow in this process.
  struct Restore {
    int tid;
    cpu_set_t set;
    ~Restore() { sched_setaffinity(tid, sizeof set, &set); }
  } restore{tid, allowed};
  // Walks down from the highest number a cpu_set_t can hold to the highest CPU the writer may use:
  // with CPUs 0 to 3 allowed, it stops at 3. At least two bits are set here, so the search ends.
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(last, &allowed)) --last;

  struct Step {
    int cpu;  // LogWriterCPU
    const char* refusal;
  };
  // The order matters. The first step pins the writer, and the other two must leave it there, one
  // because the CPU is refused and one because none is given. That is why all three steps expect
  // the same mask.
  const Step steps[] = {
      {last, nullptr},
      {kMaxCPU,
       "[FIX] Could not pin the log writer to CPU 1023: pthread_setaffinity_np: Invalid argument"},
      {-1, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.cpu);
    // Drops the refusal logged by an earlier step, which the last step would otherwise take for
    // its own.
    log.clear();
    auto gw = NewFIXGateway(GatewayConfig{.StoreDir = dir.path(),
                                          .Sessions = {SessionSettings{.ID = "A"}},
                                          .LogWriterCPU = step.cpu});
    ASSERT_TRUE(gw.has_value()) << gw.error().message();
    cpu_set_t got;
    ASSERT_EQ(sched_getaffinity(tid, sizeof got, &got), 0);
    // One bit in all, and that bit being last, together mean the mask is exactly the CPU chosen in
    // the first step.
    EXPECT_EQ(CPU_COUNT(&got), 1);
    EXPECT_TRUE(CPU_ISSET(last, &got));
    // Works both ways: the report must appear when a refusal is expected and be absent when it is
    // not.
    EXPECT_EQ(log.contains("Could not pin the log writer"), step.refusal != nullptr);
    if (step.refusal) {
      EXPECT_TRUE(log.contains(step.refusal)) << step.refusal;
    }
  }
}

}  // namespace
}  // namespace fix
