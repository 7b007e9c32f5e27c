/*
 * Builds an Error from an error number by looking up the system's wording, optionally lowering its
 * first letter, and prefixing any context.
 */
#include "fix/base/system_error.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace fix {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

Error systemError(std::string_view context, int err, ErrnoStyle style, Error::Kind kind) {
  // strerror's text, read in a thread-safe way.
  std::string text = std::system_category().message(err);
  // Two characters decide: "No" is lowered, "RP" stays; the size checks keep both reads within
  // empty or one-letter text.
  if (style == ErrnoStyle::kNetwork && !text.empty() && isUpper(text[0]) &&
      !(text.size() > 1 && isUpper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  if (context.empty()) return Error(std::move(text), kind);
  return Error(fmt::format("{}: {}", context, text), kind);
}

}  // namespace fix
