// The file form of a stored message, for the "<ID>.msgs" history.
#pragma once

#include <string>
#include <string_view>

namespace fix {

// Every Password (554) value replaced by eight asterisks, every SOH by "^A".
std::string maskedFileCopy(std::string_view msg);

}  // namespace fix
