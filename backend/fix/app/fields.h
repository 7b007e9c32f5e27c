// Reading the values of inbound business messages into records. The fields
// themselves come from the message's view (fix/codec/message_view.h). Pure;
// safe from any thread.
#pragma once

#include <string_view>

#include "fix/base/text.h"

namespace fix {

// Reads text as scanf's %f would into target; when no number can be read
// the target keeps its value.
inline void scanFloatInto(std::string_view text, double& target) {
  if (auto v = scanFloat(text)) target = *v;
}

}  // namespace fix
