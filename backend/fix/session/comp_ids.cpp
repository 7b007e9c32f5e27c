#include "fix/session/comp_ids.h"

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/message_view.h"
#include "fix/codec/tags.h"
#include "fix/session/session_reject.h"

namespace fix {
namespace {

// The field's value when the message holds it, an empty one included.
std::optional<std::string_view> fieldOf(const MessageView& msg, tag::Tag tag) {
  const std::string_view value = msg.get(tag);
  if (value.empty() && !msg.contains(tag, "")) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CompIDProblem> findCompIDProblem(const LPSession& s, const MessageView& msg) {
  const CompIDProblem checks[] = {
      {tag::SenderCompID, "SenderCompID", {}, s.targetCompID()},
      {tag::TargetCompID, "TargetCompID", {}, s.senderCompID()},
  };
  for (CompIDProblem check : checks) {
    const auto value = fieldOf(msg, check.tag);
    if (!value || *value == check.expected) continue;
    check.received = *value;
    return check;
  }
  return std::nullopt;
}

std::string rejectForCompID(LPSession& s, Stream& conn, const MessageView& msg,
                            const CompIDProblem& problem) {
  logf("[FIX] CompID problem from {}: {} ({}) is {}, expected {}", s.name(), problem.name,
       problem.tag, Escaped{problem.received}, problem.expected);
  std::string text = fmt::format("{} must be {}", problem.name, problem.expected);
  (void)sendSessionReject(s, conn,
                          SessionReject{.refSeqNum = msg.get(tag::MsgSeqNum),
                                        .refTagID = problem.tag,
                                        .refMsgType = msg.get(tag::MsgType),
                                        .reason = SessionRejectReason::kCompIDProblem,
                                        .text = text});
  return text;
}

}  // namespace fix
