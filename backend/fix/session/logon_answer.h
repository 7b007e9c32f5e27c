// Reading the counterparty's answer to our Logon: the bytes of the stream up
// to the first complete message. Used by the logon handshake, on the connect
// task, before the session's reader exists; conn is read with the deadline
// the caller set.
#pragma once

#include <string>

#include "fix/base/fail.h"
#include "fix/transport/stream.h"

namespace fix {

struct LogonAnswer {
  std::string message;  // the first complete message
  std::string rest;     // the bytes that followed it, which belong to the reader
};

// Reads until the first complete message has arrived, in `carried` (bytes
// read before) and what follows it on conn. Fails with the read's error, or
// when more than kMaxInboundMessage bytes arrive without one.
Result<LogonAnswer> readFirstMessage(Stream& conn, std::string carried = {});

}  // namespace fix
