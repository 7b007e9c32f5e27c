// Security lists (y), the answers to RequestSecurityList, become
// SecurityList records on the securityLists queue (dropped when it is
// full, and counted).
#include <chrono>

#include "fix/app/decoders.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {

SecurityList decodeSecurityList(std::string_view msg) {
  SecurityList list;
  list.SecurityReqID = std::string(extractTag(msg, tag::SecurityReqID));
  list.SecurityResponseID = std::string(extractTag(msg, tag::SecurityResponseID));
  list.Result = std::string(extractTag(msg, tag::SecurityRequestResult));
  list.Text = std::string(extractTag(msg, tag::Text));
  // Each Symbol of the group opens an entry; the fields after it fill it.
  bool inGroup = false;
  FieldWalker fields(msg);
  while (auto f = fields.next()) {
    if (f->key == tag::key(tag::NoRelatedSym)) {
      inGroup = true;
    } else if (!inGroup) {
      continue;
    } else if (f->key == tag::key(tag::Symbol)) {
      list.Securities.push_back(Security{.Symbol = std::string(f->value)});
    } else if (list.Securities.empty()) {
      continue;
    } else if (f->key == tag::key(tag::SecurityType)) {
      list.Securities.back().SecurityType = std::string(f->value);
    } else if (f->key == tag::key(tag::Currency)) {
      list.Securities.back().Currency = std::string(f->value);
    }
  }
  return list;
}

void GatewayImpl::handleSecurityList(Batch& batch, LPSession& s, std::string_view msg) {
  SecurityList list = decodeSecurityList(msg);
  list.SessionID = s.id();
  list.Timestamp = std::chrono::system_clock::now();
  batch.logf("[FIX] SecurityList from {}: SecurityReqID={}, Result={}, Securities={}, Text={}",
             s.name(), Escaped{list.SecurityReqID}, Escaped{list.Result}, list.Securities.size(),
             Escaped{list.Text});
  // A full queue drops the list: counted, with no line per list.
  if (!batch.tryPut(securityLists, std::move(list))) {
    countDrop(batch, s, s.drops().securityLists, "securityLists");
  }
}

}  // namespace fix
