/*
 * Renders session counters, queue depths, build info and process figures as Prometheus text and
 * serves them over HTTP at /metrics. ServeMetrics splits the address, builds the server, binds it
 * in the caller's thread and starts the thread that accepts connections. A scrape runs on a pool
 * worker: it locks the weak gateway pointer, takes a snapshot and joins the texts of the render
 * functions, so nothing is cached between scrapes. The handlers share a scrape count, kept under a
 * mutex with a condition variable for waiters. Stop(), also called by the destructor, ends
 * accepting and joins the thread.
 */
#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "fix/base/fail.h"
#include "fix/base/text.h"
#include "fix/codec/message.h"
#include "fix/metrics.h"

namespace fix {
namespace {

// Scrapes are small and rare, but a connection holds a worker while it is
// open: eight workers, so that a few idle or slow clients leave the rest to
// the scraper; a connection that sends nothing for a second is closed, and
// one that stalls mid-request holds its worker for the read time-out only.
// A scraper sends its whole request at once and has no body.
constexpr size_t kWorkers = 8;
constexpr time_t kIdleTimeoutSeconds = 1;
constexpr time_t kReadTimeoutSeconds = 1;
constexpr size_t kMaxPayload = 1024;

// A session gets one sample per entry, with 1 where its Status matches. A status missing from this
// list would show as four zeros.
constexpr std::array<const char*, 4> kStatuses = {kDisconnected, kConnecting, kConnected,
                                                  kLoggedIn};

// Writes one metric family: its HELP and TYPE lines, then what `samples`
// adds for each session.
class Writer {
 public:
  // Keeps a reference to the map, which must outlive the writer.
  explicit Writer(const std::map<std::string, SessionMetrics>& sessions) : sessions_(sessions) {}

  // The headers are written once, even without sessions, and the samples of all sessions follow
  // directly, since the text format wants a family's lines in one group. `samples` gets the
  // session label already escaped and may append further labels after a comma.
  void family(
      std::string_view name, std::string_view type, std::string_view help,
      const std::function<void(const SessionMetrics&, const std::string& session)>& samples) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
    for (const auto& [id, m] : sessions_) samples(m, "session=\"" + metricsLabelValue(id) + "\"");
  }
  // One sample; `labels` without braces.
  template <typename V>
  void sample(std::string_view name, const std::string& labels, V value) {
    // Doubled braces are fmt's escape for a literal one: name x, labels session="A" and value 5
    // give x{session="A"} 5.
    fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
  }
  // A counter per session, from one field.
  void counter(std::string_view name, std::string_view help, uint64_t SessionMetrics::*field) {
    family(name, "counter", help, [&](const SessionMetrics& m, const std::string& session) {
      sample(name, session, m.*field);
    });
  }

  // Moves the text out, so this is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  const std::map<std::string, SessionMetrics>& sessions_;
  std::string out_;
};

// "host:port" with a port from 0 to 65535; IPv6 hosts in brackets.
Result<std::pair<std::string, int>> splitAddress(const std::string& addr) {
  // The last colon splits, so that "[::1]:9100" gives "[::1]" and "9100".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return fail("metrics address \"{}\" is not host:port", Escaped{addr});
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = parseInt64(std::string_view(addr).substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) {
    return fail("metrics address \"{}\": the port must be from 0 to 65535", Escaped{addr});
  }
  return std::pair{host, static_cast<int>(*port)};
}

// The handlers capture `this`, so the object must stay where it was built; ServeMetrics keeps it
// behind a unique_ptr. It holds the gateway weakly: a running server does not keep the gateway
// alive, and a scrape after its end is answered with 503.
class HttpMetricsServer final : public MetricsServer {
 public:
  HttpMetricsServer(std::weak_ptr<FIXGateway> gateway, ExtraMetrics extra)
      : gateway_(std::move(gateway)), extra_(std::move(extra)) {
    // httplib takes ownership of the pool, hence the bare new.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_.set_keep_alive_timeout(kIdleTimeoutSeconds);
    server_.set_read_timeout(kReadTimeoutSeconds);
    // A client that stops reading its answer would otherwise hold its worker.
    server_.set_write_timeout(kReadTimeoutSeconds);
    server_.set_payload_max_length(kMaxPayload);
    // After ten requests the connection is closed, so a client that keeps it alive gives its
    // worker back from time to time.
    server_.set_keep_alive_max_count(10);
    // Remembers the listening socket, so that Stop() can end an accept
    // that has not begun yet.
    server_.set_socket_options([this](int fd) {
      // This callback replaces httplib's own socket options, so address reuse has to be set here.
      // It lets a restarted process bind its port while old connections are still in TIME_WAIT.
      int on = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      listenFd_ = fd;
    });
    // GET, and HEAD (answered by the GET handler, without the body), are
    // the only methods of /metrics.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      // Other paths go on to httplib's routing, which answers 404 as no handler matches them.
      if (req.path != "/metrics" || req.method == "GET" || req.method == "HEAD") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      // The shared pointer keeps the gateway alive until the answer is built. If its owner lets go
      // meanwhile, the gateway is destroyed on this worker when the handler returns.
      const std::shared_ptr<FIXGateway> gateway = gateway_.lock();
      if (!gateway) {
        res.status = 503;
        res.set_content("the gateway is gone\n", "text/plain");
        return;
      }
      std::string text = renderMetrics(gateway->MetricsSnapshot());
      text += renderQueueMetrics(*gateway);
      // Runs on a worker, possibly on several at once, so the function must do its own locking.
      // Its text has to end with a newline, because the next family is appended directly after it.
      if (extra_) text += extra_();
      text += renderBuildInfo();
      text += renderProcessMetrics();
      res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
      {
        // Counted once the text is complete but before httplib writes it, so a waiter can wake
        // before the client has its answer. A 503 or an exception does not count; a HEAD does.
        std::lock_guard lock(scrapesMu_);
        ++scrapes_;
      }
      scraped_.notify_all();
    });
    // An exception while rendering, from extra_ for example, becomes a 500 without the exception's
    // text.
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                     std::exception_ptr) { res.status = 500; });
  }

  // The join inside Stop() has to come before the members go, since the thread and the handlers
  // use them.
  ~HttpMetricsServer() override { Stop(); }

  // Binds before the thread starts, so that a taken port or a bad host comes back as an error to
  // the caller. Port 0 lets the system choose, and port_ then holds its choice.
  Result<void> listen(const std::string& host, int port) {
    port_ = port == 0 ? server_.bind_to_any_port(host) : port;
    // With port 0 the bind has already happened above and a negative result means it failed; with
    // a given port, bind_to_port does the work here.
    if (port_ < 0 || (port != 0 && !server_.bind_to_port(host, port))) {
      return fail("cannot listen for metrics on {}:{}", host, port);
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return {};
  }

  // Needs no lock: listen() sets the value before it starts the thread, and nothing changes it
  // later.
  int port() const override { return port_; }

  uint64_t scrapes() const override {
    std::lock_guard lock(scrapesMu_);
    return scrapes_;
  }
  // `n` counts from the server's start, not from this call: to wait for one more scrape, pass
  // scrapes() + 1. Returns at once when the count is already reached, and false when the time runs
  // out first.
  bool waitForScrapes(uint64_t n, std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(scrapesMu_);
    return scraped_.wait_for(lock, timeout, [&] { return scrapes_ >= n; });
  }

  // Returns at once when listen() failed or an earlier call has already joined the thread, so the
  // destructor may follow an explicit Stop().
  void Stop() override {
    if (!thread_.joinable()) return;
    if (server_.is_running()) {
      server_.stop();
    } else {
      // The accept has not begun: a shut listening socket ends it at once.
      (void)::shutdown(listenFd_.load(), SHUT_RDWR);
    }
    // The accept loop shuts its worker pool down before it returns, so this also waits for scrapes
    // in progress.
    thread_.join();
  }

 private:
  std::weak_ptr<FIXGateway> gateway_;
  const ExtraMetrics extra_;
  httplib::Server server_;
  // Set by the socket options callback during the bind; -1 until then.
  std::atomic<int> listenFd_{-1};
  // Guards scrapes_; mutable, like the condition variable, so that the const readers can lock it.
  mutable std::mutex scrapesMu_;
  mutable std::condition_variable scraped_;
  uint64_t scrapes_ = 0;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// Escapes the three characters that the text format reserves in label values: a"b becomes a\"b,
// one backslash becomes two, and a line break becomes \n in two characters. Other bytes pass
// unchanged.
std::string metricsLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The lambdas capture the writer by reference, which works because family() calls them before it
// returns. The map is ordered by session ID, so the lines keep their order from scrape to scrape.
std::string renderMetrics(const std::map<std::string, SessionMetrics>& sessions) {
  Writer w(sessions);
  w.family("fix_session_status", "gauge", "1 for the status the session is in, 0 for the others.",
           [&](const SessionMetrics& m, const std::string& session) {
             for (const char* status : kStatuses) {
               w.sample("fix_session_status", fmt::format("{},status=\"{}\"", session, status),
                        m.Status == status ? 1 : 0);
             }
           });
  w.family("fix_session_outbound_seq_num", "gauge", "The last outgoing MsgSeqNum taken.",
           [&](const SessionMetrics& m, const std::string& session) {
             w.sample("fix_session_outbound_seq_num", session, m.OutSeqNum);
           });
  w.family("fix_session_inbound_seq_num", "gauge", "The last incoming MsgSeqNum handled in order.",
           [&](const SessionMetrics& m, const std::string& session) {
             w.sample("fix_session_inbound_seq_num", session, m.InSeqNum);
           });
  w.counter("fix_session_logons_total", "Logons completed.", &SessionMetrics::Logons);
  w.counter("fix_session_disconnects_total", "Logged-in connections that ended.",
            &SessionMetrics::Disconnects);
  w.counter("fix_session_reconnect_attempts_total",
            "Attempts of the reconnect task after a lost session.",
            &SessionMetrics::ReconnectAttempts);
  // Two passes over the same counts, one per direction, because the lines of two families must not
  // be mixed.
  for (const bool received : {true, false}) {
    const std::string_view name =
        received ? "fix_messages_received_total" : "fix_messages_sent_total";
    w.family(name, "counter",
             received ? "Messages received, by MsgType." : "Messages written, by MsgType.",
             [&](const SessionMetrics& m, const std::string& session) {
               for (const MessageTypeCount& c : m.Messages) {
                 w.sample(name,
                          fmt::format("{},msg_type=\"{}\"", session, metricsLabelValue(c.MsgType)),
                          received ? c.Received : c.Sent);
               }
             });
  }
  w.counter("fix_sequence_gaps_total", "Gaps found in the incoming MsgSeqNums.",
            &SessionMetrics::Gaps);
  w.counter("fix_resend_requests_served_total", "The counterparty's ResendRequests answered.",
            &SessionMetrics::ResendRequestsServed);
  w.counter("fix_resend_requests_sent_total", "ResendRequests sent for gaps.",
            &SessionMetrics::ResendRequestsSent);
  w.counter("fix_throttle_delayed_messages_total",
            "Application messages the session's throttle held back until it had room.",
            &SessionMetrics::ThrottleDelayed);
  w.counter("fix_throttle_refused_messages_total",
            "Application messages the session's throttle refused, unsent.",
            &SessionMetrics::ThrottleRefused);
  // The Reject lines of the MsgType counts, under the names operators look
  // for.
  for (const bool received : {true, false}) {
    const std::string_view name =
        received ? "fix_rejects_received_total" : "fix_rejects_sent_total";
    w.family(name, "counter",
             received ? "Rejects received: session (3) and business (j)."
                      : "Rejects sent: session (3) and business (j).",
             [&](const SessionMetrics& m, const std::string& session) {
               for (const MessageTypeCount& c : m.Messages) {
                 // Types other than the two rejects give an empty kind and are skipped. A reject
                 // therefore shows twice, in the MsgType family above and here, and the two
                 // families must not be added up.
                 const std::string_view kind = c.MsgType == "3"   ? "session"
                                               : c.MsgType == "j" ? "business"
                                                                  : "";
                 if (kind.empty()) continue;
                 w.sample(name, fmt::format("{},kind=\"{}\"", session, kind),
                          received ? c.Received : c.Sent);
               }
             });
  }
  w.family("fix_records_dropped_total", "counter", "Records dropped because their queue was full.",
           [&](const SessionMetrics& m, const std::string& session) {
             // Queues without drops are written too, with 0, so that their series exist before the
             // first drop.
             const std::pair<const char*, int64_t> queues[] = {
                 {"market_data", m.Dropped.MarketData},
                 {"md_rejects", m.Dropped.MDRejects},
                 {"positions", m.Dropped.Positions},
                 {"trades", m.Dropped.Trades},
                 {"order_statuses", m.Dropped.OrderStatuses},
                 {"security_lists", m.Dropped.SecurityLists}};
             for (const auto& [queue, n] : queues) {
               w.sample("fix_records_dropped_total", fmt::format("{},queue=\"{}\"", session, queue),
                        n);
             }
           });
  w.family("fix_session_last_received_timestamp_seconds", "gauge",
           "When the last complete message came in (the Logon answer counts), in seconds since "
           "the epoch; 0 before the first logon. Seconds since then: time() minus it.",
           [&](const SessionMetrics& m, const std::string& session) {
             // The zero time is mapped to 0 explicitly, so the result does not depend on how far
             // kZeroTime lies from the epoch.
             const double at =
                 m.LastReceived == kZeroTime
                     ? 0
                     : std::chrono::duration<double>(m.LastReceived.time_since_epoch()).count();
             w.sample("fix_session_last_received_timestamp_seconds", session,
                      fmt::format("{:.3f}", at));
           });
  w.family("fix_execution_reports_total", "counter",
           "Execution reports received, by kind of ExecType (fill: a trade, partial or whole).",
           [&](const SessionMetrics& m, const std::string& session) {
             for (const ExecutionCount& c : m.ExecutionReports) {
               w.sample("fix_execution_reports_total",
                        fmt::format("{},exec_type=\"{}\"", session, c.Kind), c.Count);
             }
           });
  constexpr std::string_view latency = "fix_wire_to_queue_latency_seconds";
  w.family(latency, "histogram",
           "From the read that took messages off the connection to the hand-over of their "
           "records to the queues.",
           [&](const SessionMetrics& m, const std::string& session) {
             // The snapshot counts per bucket, but the text format wants running totals. Bounds
             // 0.001 and 0.01 with counts 5, 3, 1 give le="0.001" 5, le="0.01" 8 and le="+Inf" 9.
             const DurationHistogram& h = m.WireToQueue;
             uint64_t cumulative = 0;
             for (size_t i = 0; i < h.Counts.size(); ++i) {
               cumulative += h.Counts[i];
               // There is one count more than there are bounds; that last one has no bound and
               // becomes +Inf.
               const std::string le = i < h.UpperBoundsSeconds.size()
                                          ? fmt::format("{}", h.UpperBoundsSeconds[i])
                                          : std::string("+Inf");
               w.sample(fmt::format("{}_bucket", latency), fmt::format("{},le=\"{}\"", session, le),
                        cumulative);
             }
             w.sample(fmt::format("{}_sum", latency), session, h.SumSeconds);
             // Taken from the running total rather than from a counter of its own, so that it
             // equals the +Inf bucket, as the format requires.
             w.sample(fmt::format("{}_count", latency), session, cumulative);
           });
  return w.take();
}

// These queues belong to the gateway, not to a session, so the lines carry no session label. Sizes
// are read one queue after another, not at one instant. The names match the queue labels of
// fix_records_dropped_total; exec_reports has no line there.
std::string renderQueueMetrics(FIXGateway& gateway) {
  struct Queue {
    const char* name;
    size_t depth;
    size_t capacity;
  };
  // Generic, so that it takes whatever queue type has size() and capacity().
  auto of = [](const char* name, const auto& q) { return Queue{name, q.size(), q.capacity()}; };
  const Queue queues[] = {
      of("exec_reports", gateway.GetExecReports()),
      of("market_data", gateway.GetMarketData()),
      of("md_rejects", gateway.GetMarketDataRejects()),
      of("positions", gateway.GetPositions()),
      of("trades", gateway.GetTrades()),
      of("order_statuses", gateway.GetOrderStatuses()),
      of("security_lists", gateway.GetSecurityLists()),
  };
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it,
                 "# HELP fix_queue_depth Records waiting on the gateway's queue.\n"
                 "# TYPE fix_queue_depth gauge\n");
  for (const Queue& q : queues)
    fmt::format_to(it, "fix_queue_depth{{queue=\"{}\"}} {}\n", q.name, q.depth);
  fmt::format_to(it,
                 "# HELP fix_queue_capacity Records the gateway's queue holds at most.\n"
                 "# TYPE fix_queue_capacity gauge\n");
  // A second loop, since the capacity lines need their own header and must not stand among the
  // depth lines.
  for (const Queue& q : queues) {
    fmt::format_to(it, "fix_queue_capacity{{queue=\"{}\"}} {}\n", q.name, q.capacity);
  }
  return out;
}

// The version is in the label and the value is constantly 1, the usual form for a fact that is not
// a number; queries can join it to other series.
std::string renderBuildInfo() {
  return fmt::format(
      "# HELP fix_build_info 1, labelled with the version of the gateway library.\n"
      "# TYPE fix_build_info gauge\n"
      "fix_build_info{{version=\"{}\"}} 1\n",
      FIX_GATEWAY_VERSION);
}

namespace {

// The fields of /proc/self/stat after the command's name, which may hold
// blanks and parentheses: fields[0] is the state (field 3).
std::vector<std::string> procStatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  // With no fields, field() in renderProcessMetrics finds nothing and the figures taken from this
  // file are left out.
  if (!std::getline(in, line)) return {};
  // The last ')' ends the name even if the name holds one: "12 (a) b) S 1" leaves " S 1", so
  // fields[0] is "S".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The boot time, in seconds since the epoch (btime in /proc/stat).
std::optional<int64_t> bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return parseInt64(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

// Counts the entries of /proc/self/fd whose names are numbers, less the descriptor that opendir()
// itself opened for the listing.
std::optional<int64_t> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int64_t n = 0;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const auto fd = parseInt64(e->d_name);
    if (fd && *fd != own) ++n;  // "." and ".." are not numbers
  }
  ::closedir(dir);
  return n;
}

}  // namespace

// Uses the conventional process_ names of the Prometheus client libraries. A figure that cannot be
// read leaves its whole family out, headers included, instead of showing a false 0.
std::string renderProcessMetrics() {
  std::string out;
  auto it = std::back_inserter(out);
  auto family = [&](std::string_view name, std::string_view type, std::string_view help,
                    auto value) {
    fmt::format_to(it, "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
  };
  // Read once, so that CPU time, memory and threads come from the same moment.
  const std::vector<std::string> stat = procStatFields();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Fields 14 and 15 (user and system time, in ticks), 20 (threads), 22
  // (start, ticks after boot), 23 (virtual size, bytes), 24 (resident, pages).
  auto field = [&](size_t number) -> std::optional<int64_t> {
    // The numbers are those of the proc manual page, where the state is field 3: field 14 is
    // stat[11] and field 24 is stat[21].
    if (number < 3 || number - 3 >= stat.size()) return std::nullopt;
    return parseInt64(stat[number - 3]);
  };
  const auto user = field(14), system = field(15);
  if (user && system && ticks > 0) {
    // Ticks become seconds: 250 user and 50 system ticks at 100 per second give 3.
    family("process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.",
           static_cast<double>(*user + *system) / static_cast<double>(ticks));
  }
  if (const auto rss = field(24); rss && page > 0) {
    // The kernel gives pages: 1000 pages of 4096 bytes are 4096000.
    family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", *rss * page);
  }
  if (const auto vsize = field(23)) {
    family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", *vsize);
  }
  if (const auto fds = openFds()) {
    family("process_open_fds", "gauge", "Number of open file descriptors.", *fds);
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit, the one at which opening files fails; an unlimited one shows as the largest
    // 64-bit number.
    family("process_max_fds", "gauge", "Maximum number of open file descriptors.",
           static_cast<uint64_t>(limit.rlim_cur));
  }
  if (const auto threads = field(20)) {
    family("process_threads", "gauge", "Number of OS threads in the process.", *threads);
  }
  // Start is counted from boot, so the two are added: boot at 1700000000 and 12345 ticks at 100
  // per second give 1700000123.45.
  if (const auto start = field(22), boot = bootTime(); start && boot && ticks > 0) {
    family("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.",
           fmt::format("{:.2f}", static_cast<double>(*boot) +
                                     static_cast<double>(*start) / static_cast<double>(ticks)));
  }
  return out;
}

// Fails on a malformed address or a failed bind; the half-built server is then destroyed without a
// thread to join. The caller owns the result, and destroying it ends the endpoint.
Result<std::unique_ptr<MetricsServer>> ServeMetrics(const std::shared_ptr<FIXGateway>& gateway,
                                                    const std::string& addr, ExtraMetrics extra) {
  auto where = splitAddress(addr);
  if (!where) return fail(where.error());
  auto server = std::make_unique<HttpMetricsServer>(gateway, std::move(extra));
  if (auto ok = server->listen(where->first, where->second); !ok) return fail(ok.error());
  return std::unique_ptr<MetricsServer>(std::move(server));
}

// Without the variable the call succeeds with a null pointer, so callers must test the pointer as
// well as the result.
Result<std::unique_ptr<MetricsServer>> ServeMetricsFromEnvironment(
    const std::shared_ptr<FIXGateway>& gateway, const EnvLookup& env, ExtraMetrics extra) {
  const char* addr = lookupEnv(env, "FIX_METRICS_ADDR");
  if (addr == nullptr) return std::unique_ptr<MetricsServer>();
  auto server = ServeMetrics(gateway, addr, std::move(extra));
  if (!server) return fail(server.error().wrap("FIX_METRICS_ADDR: {}"));
  return server;
}

// Passes a failed gateway through untouched. If the endpoint cannot be served, the error replaces
// the gateway and this function's reference to it is dropped. `server` is assigned on success
// alone, and becomes null when the variable is unset.
Result<std::shared_ptr<FIXGateway>> withMetricsFromEnvironment(
    Result<std::shared_ptr<FIXGateway>> made, std::unique_ptr<MetricsServer>& server) {
  if (!made) return made;
  auto served = ServeMetricsFromEnvironment(*made);
  if (!served) return fail(served.error());
  server = std::move(*served);
  return made;
}

}  // namespace fix
