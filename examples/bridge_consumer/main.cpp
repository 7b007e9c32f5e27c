// A consumer of fix_bridge on another machine, on nothing but libnats: it
// prints a few quotes of one symbol, then places a market order by request
// and prints its execution reports until the order is filled.
//
//   bridge_consumer [--url nats://127.0.0.1:4222] [--quotes-session RUZU2]
//                   [--orders-session RUZU1] [--symbol EURUSD] [--quotes 3]
//                   [--timeout 20]
//
// Exits 0 once the order is filled, 1 when a step fails or the time is up.
#include <nats/nats.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A subject token as the bridge writes it: A-Z a-z 0-9 _ - stay, every
// other byte is '=' and two hex digits ("EUR/USD" is "EUR=2FUSD").
std::string token(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out.empty() ? "=" : out;
}

std::string body(natsMsg* m) {
  return std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
}

// The text of a JSON string field of a flat object, enough for this
// example; a real consumer would use a JSON library.
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}

struct Options {
  std::string url = "nats://127.0.0.1:4222";
  std::string quotesSession = "RUZU2";
  std::string ordersSession = "RUZU1";
  std::string symbol = "EURUSD";
  int quotes = 3;
  int timeoutSeconds = 20;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[i + 1];
    if (name == "--url") {
      o.url = value;
    } else if (name == "--quotes-session") {
      o.quotesSession = value;
    } else if (name == "--orders-session") {
      o.ordersSession = value;
    } else if (name == "--symbol") {
      o.symbol = value;
    } else if (name == "--quotes") {
      o.quotes = std::atoi(value.c_str());
    } else if (name == "--timeout") {
      o.timeoutSeconds = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return o.quotes >= 0 && o.timeoutSeconds > 0;
}

class Consumer {
 public:
  explicit Consumer(const Options& o)
      : o_(o),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSeconds)) {}
  ~Consumer() {
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }

  int run() {
    natsStatus s = natsConnection_ConnectTo(&nc_, o_.url.c_str());
    if (s != NATS_OK) return failed("cannot connect to " + o_.url, s);
    std::printf("connected to %s\n", o_.url.c_str());
    if (!quotes()) return 1;
    return order() ? 0 : 1;
  }

 private:
  int64_t leftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? left.count() : 0;
  }

  int failed(const std::string& what, natsStatus s) {
    std::fprintf(stderr, "bridge_consumer: %s: %s\n", what.c_str(), natsStatus_GetText(s));
    return 1;
  }

  // The reply to a request on fix.req.<session>.<op>; empty when none came.
  std::string request(const std::string& session, const std::string& op, const std::string& req) {
    const std::string subject = "fix.req." + token(session) + "." + op;
    natsMsg* reply = nullptr;
    const natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), req.data(),
                                                static_cast<int>(req.size()), leftMs());
    if (s != NATS_OK) {
      failed("no reply on " + subject, s);
      return "";
    }
    std::string out = body(reply);
    natsMsg_Destroy(reply);
    std::printf("%s %s -> %s\n", subject.c_str(), req.c_str(), out.c_str());
    return out;
  }

  // Quotes come on fix.md.<session>.<symbol>; the subscription asks the
  // session for them (a second subscriber's request is refused, and the
  // quotes come all the same).
  bool quotes() {
    if (o_.quotes == 0) return true;
    const std::string subject = "fix.md." + token(o_.quotesSession) + "." + token(o_.symbol);
    natsSubscription* sub = nullptr;
    natsStatus s = natsConnection_SubscribeSync(&sub, nc_, subject.c_str());
    if (s != NATS_OK) return failed("cannot subscribe to " + subject, s) == 0;
    request(o_.quotesSession, "subscribe", "{\"symbol\":\"" + o_.symbol + "\"}");
    int got = 0;
    while (got < o_.quotes) {
      natsMsg* m = nullptr;
      s = natsSubscription_NextMsg(&m, sub, leftMs());
      if (s != NATS_OK) break;
      std::printf("quote %s\n", body(m).c_str());
      natsMsg_Destroy(m);
      ++got;
    }
    natsSubscription_Destroy(sub);
    if (got < o_.quotes)
      std::fprintf(stderr, "bridge_consumer: no quotes on %s in time\n", subject.c_str());
    return got == o_.quotes;
  }

  // The reports come on fix.evt.<session>.exec, subscribed to before the
  // order goes, so none is missed.
  bool order() {
    const std::string subject = "fix.evt." + token(o_.ordersSession) + ".exec";
    natsSubscription* sub = nullptr;
    natsStatus s = natsConnection_SubscribeSync(&sub, nc_, subject.c_str());
    if (s != NATS_OK) return failed("cannot subscribe to " + subject, s) == 0;
    // A ClOrdID of its own makes the request safe to repeat: the bridge
    // answers a repeat as before and sends nothing.
    const std::string clOrdID =
        "CONSUMER-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    const std::string reply = request(o_.ordersSession, "order",
                                      "{\"side\":\"buy\",\"qty\":100000,\"symbol\":\"" + o_.symbol +
                                          "\",\"clordid\":\"" + clOrdID + "\"}");
    bool filled = false;
    if (reply.find("\"ok\":true") != std::string::npos) {
      while (!filled) {
        natsMsg* m = nullptr;
        if (natsSubscription_NextMsg(&m, sub, leftMs()) != NATS_OK) break;
        const std::string report = body(m);
        natsMsg_Destroy(m);
        if (field(report, "clOrdID") != clOrdID) continue;
        std::printf("report %s %s\n", field(report, "execType").c_str(), report.c_str());
        filled = field(report, "ordStatus") == "FILLED";
      }
      if (!filled)
        std::fprintf(stderr, "bridge_consumer: order %s not filled in time\n", clOrdID.c_str());
    }
    natsSubscription_Destroy(sub);
    return filled;
  }

  const Options o_;
  const std::chrono::steady_clock::time_point deadline_;
  natsConnection* nc_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--url URL] [--quotes-session ID] [--orders-session ID] [--symbol S] "
                 "[--quotes N] [--timeout SECONDS]\n",
                 argv[0]);
    return 2;
  }
  int status = 0;
  {
    Consumer c(o);
    status = c.run();
  }
  std::fflush(stdout);
  nats_Close();
  return status;
}
