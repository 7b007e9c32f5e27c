// Splitting, validating and parsing inbound bytes. Besides running every
// function on the input, it checks that the split does not depend on how the
// bytes were cut into reads (fed in two pieces, with the fragment carried
// over the way the reader carries it, the input yields the same messages as
// fed whole), and that the message view answers as the byte search does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fix/codec/framing.h"
#include "fix/codec/message.h"
#include "fix/codec/message_view.h"

namespace {

constexpr std::string_view kStart = "8=FIX";

// The elements of a split that are messages: complete and opening with a
// message start. (A remainder with no start may end in a "10=" field too;
// those bytes are noise, and how much of them survives depends on the reads.)
void collectMessages(const std::vector<std::string_view>& parts, std::vector<std::string>& out) {
  for (std::string_view p : parts) {
    if (p.starts_with(kStart) && fix::isCompleteMessage(p)) out.emplace_back(p);
  }
}

// Splits `data` (carried bytes and the newest read), collects its messages
// and returns what the reader would carry to the next read: the last element
// when it is incomplete, cut to its last four bytes when it holds no start.
std::string splitRead(std::string_view data, std::vector<std::string>& messages) {
  std::vector<std::string_view> parts;
  fix::splitFIXMessages(data, parts);
  collectMessages(parts, messages);
  if (parts.empty() || fix::isCompleteMessage(parts.back())) return {};
  std::string_view rest = parts.back();
  if (!rest.starts_with(kStart) && rest.size() > kStart.size() - 1) {
    rest = rest.substr(rest.size() - (kStart.size() - 1));
  }
  return std::string(rest);
}

// The shape every split has: only the last element may be incomplete or
// lack a message start, and then it holds no start at all or begins with one.
void checkShape(const std::vector<std::string_view>& parts) {
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parts[i].starts_with(kStart) || !fix::isCompleteMessage(parts[i])) std::abort();
  }
  if (!parts.empty()) {
    const std::string_view last = parts.back();
    if (!last.starts_with(kStart) && last.find(kStart) != std::string_view::npos) std::abort();
  }
}

// The view of the input gives extractTag's value (the same bytes) and
// containsTag's answer for every tag it holds and for a few it may not.
void checkView(std::string_view in) {
  static fix::MessageView view;  // reused, as the reader's is
  view.parse(in);
  const auto same = [&](int tag, std::string_view value) {
    const std::string text = std::to_string(tag);
    const std::string_view want = fix::extractTag(in, text);
    const std::string_view got = view.get(tag);
    if (got != want || (!want.empty() && got.data() != want.data())) std::abort();
    if (view.contains(text, value) != fix::containsTag(in, text, value)) std::abort();
    if (view.contains(text, "") != fix::containsTag(in, text, "")) std::abort();
  };
  for (const fix::MessageView::Field& f : view.fields()) {
    if (f.tag != fix::MessageView::kNoTag) same(f.tag, view.value(f));
  }
  for (int tag : {0, 8, 9, 10, 34, 35, 43, 49, 52, 56, 58, 122, 123}) same(tag, "Y");
}

void checkCut(std::string_view in, size_t cut, const std::vector<std::string>& whole) {
  std::vector<std::string> pieces;
  std::string carried = splitRead(in.substr(0, cut), pieces);
  carried.append(in.substr(cut));
  (void)splitRead(carried, pieces);
  if (pieces != whole) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<std::string_view> parts;
  fix::splitFIXMessages(in, parts);
  checkShape(parts);
  for (std::string_view p : parts) {
    (void)fix::isCompleteMessage(p);
    (void)fix::validateMessage(p);
  }
  (void)fix::validateMessage(in);
  (void)fix::extractTag(in, "35");
  (void)fix::extractTag(in, "10");
  (void)fix::containsTag(in, "35", "A");
  checkView(in);
  (void)fix::formatFIXMessage(in);

  std::vector<std::string> whole;
  collectMessages(parts, whole);
  // Two cuts: one in the middle and one that moves with the content.
  uint32_t hash = 2166136261u;
  for (unsigned char c : in) hash = (hash ^ c) * 16777619u;
  checkCut(in, size / 2, whole);
  checkCut(in, hash % (size + 1), whole);
  return 0;
}
