/*
 * Checks extra FIX fields and renders them as message text. checkFields judges a list against
 * constant tag tables and stops at its first failure. appendFields and marketDataVenueFields write
 * what they are given without checking it, so a list has to pass checkFields first, with the
 * FieldsOn of its message.
 */
#include "fix/codec/field_list.h"

#include <algorithm>
#include <charconv>

#include "fix/base/fail.h"
#include "fix/codec/message.h"

namespace fix {
namespace {

constexpr int kSessionTags[] = {8, 9, 10, 34, 35, 43, 49, 52, 56, 97, 122};
constexpr int kLogonTags[] = {98, 108, 141};

// The venue fields in the order the request writes them, with the values
// a session that names none of them sends.
struct VenueField {
  int tag;
  std::string_view value;
};
// Also the set marketDataVenueTag tests: a tag added here may be empty on a MarketDataRequest and
// moves into the leading group.
constexpr VenueField kVenueFields[] = {{167, "FXSPOT"}, {207, "RUZU"}, {15, "USD"}};

bool contains(std::span<const int> tags, int tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

void appendField(std::string& out, int tag, std::string_view value) {
  // An int of 32 bits needs at most 11 characters ("-2147483648"), so to_chars cannot run out of
  // room and its error code is not read.
  char number[16];
  out.append(number, std::to_chars(number, number + sizeof number, tag).ptr);
  out.push_back('=');
  out.append(value).push_back(kSOH);
}

}  // namespace

bool isPlainMsgType(std::string_view text) {
  return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool sessionOwnedTag(int tag, FieldsOn on) {
  return contains(kSessionTags, tag) || (on == FieldsOn::kLogon && contains(kLogonTags, tag));
}

bool marketDataVenueTag(int tag) {
  return std::any_of(std::begin(kVenueFields), std::end(kVenueFields),
                     [&](const VenueField& v) { return v.tag == tag; });
}

Result<void> checkField(const Field& field, FieldsOn on) {
  if (field.Tag <= 0) return fail("field tag {} is not a positive number", field.Tag);
  if (sessionOwnedTag(field.Tag, on)) return fail("field {} is written by the session", field.Tag);
  // An SOH would end the field early, and the rest of the value would read as further fields.
  if (field.Value.find(kSOH) != std::string::npos) {
    return fail("field {}: value holds SOH", field.Tag);
  }
  if (field.Value.empty() && !(on == FieldsOn::kMarketData && marketDataVenueTag(field.Tag))) {
    return fail("field {}: empty value", field.Tag);
  }
  return {};
}

Result<void> checkFields(std::span<const Field> fields, FieldsOn on) {
  for (const Field& f : fields) {
    if (auto ok = checkField(f, on); !ok) return ok;
  }
  return {};
}

void appendFields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) appendField(out, f.Tag, f.Value);
}

std::string marketDataVenueFields(std::span<const Field> session, std::span<const Field> call) {
  std::string out;
  for (const VenueField& v : kVenueFields) {
    std::string_view value = v.value;
    // The latest a list gives wins: the call's over the session's.
    for (std::span<const Field> list : {session, call}) {
      for (const Field& f : list) {
        // An empty value overrides too: session 15=EUR with an empty 15 from the call leaves value
        // empty, and no Currency is written.
        if (f.Tag == v.tag) value = f.Value;
      }
    }
    if (!value.empty()) appendField(out, v.tag, value);
  }
  for (std::span<const Field> list : {session, call}) {
    for (const Field& f : list) {
      // Venue tags are already written above. Other tags are not merged: one present in both lists
      // appears twice.
      if (!marketDataVenueTag(f.Tag)) appendField(out, f.Tag, f.Value);
    }
  }
  return out;
}

std::vector<int> secretTags(std::span<const Field> session, std::span<const Field> call) {
  std::vector<int> tags;
  for (std::span<const Field> list : {session, call}) {
    for (const Field& f : list) {
      // One secret field lists its tag, even when another field with that tag is not secret.
      if (f.Secret && !contains(tags, f.Tag)) tags.push_back(f.Tag);
    }
  }
  return tags;
}

}  // namespace fix
