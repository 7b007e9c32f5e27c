/*
 * Compares an inbound message's CompIDs crosswise with the session's and returns the first
 * mismatch; the session overload only supplies the two IDs.
 */
#include "fix/session/comp_ids.h"

#include "fix/codec/message_view.h"
#include "fix/codec/tags.h"
#include "fix/session/session.h"

namespace fix {
namespace {

// The field's value when the message holds it, an empty one included.
std::optional<std::string_view> fieldOf(const MessageView& msg, tag::Tag tag) {
  const std::string_view value = msg.get(tag);
  // An empty value alone does not tell an absent field from a bare "49="; the latter is still
  // compared, and fails against a non-empty ID.
  if (value.empty() && !msg.contains(tag, "")) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CompIDProblem> findCompIDProblem(const LPSession& s, const MessageView& msg) {
  return findCompIDProblem(s.senderCompID(), s.targetCompID(), msg);
}

std::optional<CompIDProblem> findCompIDProblem(std::string_view senderCompID,
                                               std::string_view targetCompID,
                                               const MessageView& msg) {
  // With "US" as our ID and "LP" as theirs, 49 must be "LP" and 56 "US". A message wrong in both
  // reports 49.
  const CompIDProblem checks[] = {
      {tag::SenderCompID, "SenderCompID", {}, targetCompID},
      {tag::TargetCompID, "TargetCompID", {}, senderCompID},
  };
  for (CompIDProblem check : checks) {
    const auto value = fieldOf(msg, check.tag);
    if (!value || *value == check.expected) continue;
    check.received = *value;
    return check;
  }
  return std::nullopt;
}

}  // namespace fix
