// A plain HTTP/1.1 client for tests, over loopback TCP: sends the bytes it is
// given, as they are, and reads the answer until the server closes, all
// within a deadline. For requests no ordinary client would send.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace fix::testing {

struct HttpAnswer {
  int status = 0;  // 0: no status line came
  std::string body;
  std::string raw;
};

// Sends `request` to 127.0.0.1:port and reads until the end of the stream or
// the time-out.
HttpAnswer httpExchange(int port, std::string_view request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// GET `target` with "Connection: close".
HttpAnswer httpGet(int port, std::string_view target,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// "%XX" for every byte outside A-Z a-z 0-9 - _ . ~, for query values.
std::string urlEncode(std::string_view text);

}  // namespace fix::testing
