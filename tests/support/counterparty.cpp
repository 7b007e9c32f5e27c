/*
 * Plays the remote end of a FIX session over one loopback connection. Received bytes collect in
 * buffered_; the read methods split them into messages, remove what they return and leave an
 * unfinished tail for the next call. Outgoing text is built by make() and written by send(). A
 * successful accept() has to come first: without a connection, reads return nothing and send()
 * returns false.
 */
#include "support/counterparty.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include "fix/base/text.h"
#include "fix/codec/framing.h"
#include "fix/codec/message.h"

namespace fix::testing {

Counterparty::Counterparty(std::string senderCompID, std::string targetCompID)
    : sender_(std::move(senderCompID)), target_(std::move(targetCompID)) {}

bool Counterparty::accept(std::chrono::milliseconds timeout) {
  conn_ = listener_.accept(timeout);
  // Bytes left over from an earlier connection must not run into the first message of the new one.
  // nextSeq is left as it is, so numbering carries on across reconnects.
  buffered_.clear();
  return conn_ != nullptr;
}

std::optional<std::string> Counterparty::read(std::chrono::milliseconds timeout) {
  if (!conn_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string_view> parts;
  for (;;) {
    splitFIXMessages(buffered_, parts);
    // Checked before the deadline, so a message already buffered is returned even with a zero
    // time-out.
    if (!parts.empty() && isCompleteMessage(parts.front())) {
      const std::string_view first = parts.front();
      std::string msg(first);
      // The views in parts point into buffered_, so msg is copied out before the erase. The length
      // runs from the start of the buffer, which also drops anything that stood before the
      // message.
      buffered_.erase(0, static_cast<size_t>(first.data() - buffered_.data()) + first.size());
      return msg;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::string more = conn_->recvSome(left);
    if (more.empty()) return std::nullopt;
    buffered_ += more;
  }
}

std::vector<std::string> Counterparty::readAvailable(std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  if (!conn_) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string_view> parts;
  for (;;) {
    splitFIXMessages(buffered_, parts);
    size_t used = 0;
    for (const std::string_view part : parts) {
      if (!isCompleteMessage(part)) break;
      out.emplace_back(part);
      used = static_cast<size_t>(part.data() - buffered_.data()) + part.size();
    }
    // used is the end of the last complete message, so a partial one stays buffered; with none
    // complete it is 0 and nothing is erased.
    buffered_.erase(0, used);
    if (!out.empty()) return out;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    std::string more = conn_->recvSome(left);
    if (more.empty()) return out;
    buffered_ += more;
  }
}

std::optional<std::string> Counterparty::readType(std::string_view msgType,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers all the skipped messages; each read() gets only the time that remains.
    if (left.count() <= 0) return std::nullopt;
    auto msg = read(left);
    if (!msg) return std::nullopt;
    if (extractTag(*msg, "35") == msgType) return msg;
  }
}

std::string Counterparty::make(std::string_view msgType, std::string_view fields,
                               std::optional<int64_t> seq) {
  // An explicit seq leaves nextSeq untouched, so a test can send a gap or a repeat without
  // disturbing later numbers.
  const int64_t n = seq ? *seq : nextSeq++;
  const std::string now = sendingTimeNow();
  std::string body = fmt::format(
      "35={}\x01"
      "49={}\x01"
      "56={}\x01"
      "34={}\x01"
      "52={}\x01",
      msgType, sender_, target_, n, now);
  std::string rest = soh(fields);
  // A possible duplicate carries its OrigSendingTime, as FIX requires.
  const size_t possDup = ("\x01" + rest)
                             .find(
                                 "\x01"
                                 "43=Y\x01");
  if (possDup != std::string::npos && ("\x01" + rest)
                                              .find("\x01"
                                                    "122=") == std::string::npos) {
    // The search ran on a copy with one extra SOH in front, so possDup is the index of the '4' in
    // rest itself. For "43=Y|11=A|" it is 0, and 0 + 5 lands just after the field's SOH.
    rest.insert(possDup + 5, "122=" + now + "\x01");
  }
  body += rest;
  return buildMessage("FIX.4.4", body);
}

bool Counterparty::send(std::string_view raw) { return conn_ && conn_->send(raw); }

std::optional<std::string> Counterparty::acceptLogon(std::string_view extraFields) {
  if (!accept()) return std::nullopt;
  auto logon = readType("A");
  if (!logon) return std::nullopt;
  sendMsg("A", fmt::format("98=0|108=30|{}", extraFields));
  return logon;
}

bool Counterparty::waitClosed(std::chrono::milliseconds timeout) {
  return conn_ && conn_->waitClosed(timeout);
}

void Counterparty::reset() {
  if (conn_) {
    // Linger on with zero seconds makes the close send RST and drop unsent data, so it must be set
    // before close().
    linger lg{1, 0};
    ::setsockopt(conn_->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  close();
}

void Counterparty::close() {
  if (conn_) conn_->close();
  conn_.reset();
}

}  // namespace fix::testing
