// Security lists (y), the answers to RequestSecurityList, become
// SecurityList records on the securityLists queue (dropped when it is
// full, and counted).
#include <chrono>

#include "fix/app/decoders.h"
#include "fix/codec/message.h"
#include "fix/gateway_impl.h"

namespace fix {

SecurityList decodeSecurityList(const MessageView& msg) {
  SecurityList list;
  list.SecurityReqID = std::string(msg.get(tag::SecurityReqID));
  list.SecurityResponseID = std::string(msg.get(tag::SecurityResponseID));
  list.Result = std::string(msg.get(tag::SecurityRequestResult));
  list.Text = std::string(msg.get(tag::Text));
  // Each Symbol of the group opens an entry; the fields after it fill it.
  bool inGroup = false;
  for (const MessageView::Field& f : msg.fields()) {
    if (f.tag == tag::number(tag::NoRelatedSym)) {
      inGroup = true;
    } else if (!inGroup) {
      continue;
    } else if (f.tag == tag::number(tag::Symbol)) {
      list.Securities.push_back(Security{.Symbol = std::string(msg.value(f))});
    } else if (list.Securities.empty()) {
      continue;
    } else if (f.tag == tag::number(tag::SecurityType)) {
      list.Securities.back().SecurityType = std::string(msg.value(f));
    } else if (f.tag == tag::number(tag::Currency)) {
      list.Securities.back().Currency = std::string(msg.value(f));
    }
  }
  return list;
}

void GatewayImpl::handleSecurityList(Batch& batch, LPSession& s, const MessageView& msg) {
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
