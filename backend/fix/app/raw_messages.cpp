// Raw records: the received application messages of the types a session
// names, as their fields came, on the rawMessages queue (dropped when it is
// full, and counted) or to the record consumer.
#include <algorithm>
#include <chrono>

#include "fix/app/decoders.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"
#include "fix/session/message_store.h"

namespace fix {

// Copies the fields in message order, repeated tags included, into strings the record owns.
// MsgType is set apart and also stays in Fields as tag 35. SessionID and Timestamp are left for
// handleRawMessage to fill.
RawMessage decodeRawMessage(const MessageView& msg) {
  RawMessage raw;
  raw.MsgType = std::string(msg.get(tag::MsgType));
  const auto fields = msg.fields();
  raw.Fields.reserve(fields.size());
  for (const MessageView::Field& f : fields) {
    switch (f.tag) {
      case tag::number(tag::BeginString):
      case tag::number(tag::BodyLength):
      case tag::number(tag::CheckSum):
        continue;
      // A field with no usable tag number is kept whole under Tag 0: tag text "abc" with value "x"
      // becomes the Value "abc=x".
      case MessageView::kNoTag: {
        std::string whole(msg.tagText(f));
        whole.push_back('=');
        whole.append(msg.value(f));
        raw.Fields.push_back(Field{.Tag = 0, .Value = std::move(whole)});
        continue;
      }
      default:
        raw.Fields.push_back(Field{.Tag = f.tag, .Value = std::string(msg.value(f))});
    }
  }
  return raw;
}

namespace {

// The standard header's and trailer's tags, the hops group's included.
constexpr int kHeaderAndTrailer[] = {8,   9,   35,  49,  56,  115, 128, 90,  91, 34, 50,
                                     142, 57,  143, 116, 144, 129, 145, 43,  97, 52, 122,
                                     212, 213, 347, 369, 627, 628, 629, 630, 93, 89, 10};

bool among(std::span<const int> tags, int tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

}  // namespace

// Clearing keeps the vector's capacity, which lets handleApplication reuse one per thread.
// Matching is by tag number alone, so each occurrence of a read tag is left out: with
// kPositionTags, 55 is skipped and 15 is kept.
void unreadFields(const MessageView& msg, std::span<const int> read, std::vector<Field>& out) {
  out.clear();
  for (const MessageView::Field& f : msg.fields()) {
    if (f.tag == MessageView::kNoTag || among(read, f.tag) || among(kHeaderAndTrailer, f.tag)) {
      continue;
    }
    out.push_back(Field{.Tag = f.tag, .Value = std::string(msg.value(f))});
  }
}

// An empty list turns raw records off. "*" takes each type except the session-level ones, which
// are refused even when listed by name.
bool takesRaw(const SessionSettings& settings, std::string_view msgType) {
  const auto& types = settings.RawMessageTypes;
  if (types.empty()) return false;
  return !isSessionLevel(msgType) &&
         std::any_of(types.begin(), types.end(),
                     [&](const std::string& t) { return t == msgType || t == "*"; });
}

void GatewayImpl::handleRawMessage(Batch& batch, LPSession& s, const MessageView& msg) {
  RawMessage raw = decodeRawMessage(msg);
  raw.SessionID = s.id();
  raw.Timestamp = std::chrono::system_clock::now();
  // The record is moved from here, so the drop path uses only the session.
  if (!batch.tryPut(rawMessages, std::move(raw))) {
    countDrop(batch, s, s.drops().rawMessages, "rawMessages");
  }
}

}  // namespace fix
