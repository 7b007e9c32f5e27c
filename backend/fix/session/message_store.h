// What the outbound store keeps: the file form of a stored message, for the
// "<ID>.msgs" history, and which messages stay in memory for resending.
#pragma once

#include <string>
#include <string_view>

namespace fix {

// Every Password (554) value replaced by eight asterisks, every SOH by "^A".
std::string maskedFileCopy(std::string_view msg);

// Logon, Heartbeat, TestRequest, ResendRequest, Reject, SequenceReset and
// Logout: FIX never resends these, a gap fill stands in for them.
bool isSessionLevel(std::string_view msgType);

}  // namespace fix
