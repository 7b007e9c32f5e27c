#include "fix/app/order_book.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "fix/base/text.h"

namespace fix {

// One order, packed. `text` holds, each as a length (7 bits a byte, low
// bits first) and its bytes: ClOrdID, OrderID, Symbol, Side, OrdStatus,
// OrdType, Account, Text, TimeInForce, the other instructions when the
// order has any (most have none, and pay nothing for them), then the `ids`
// ClOrdIDs the order has had, which the index's keys point into.
struct OrderBook::Order {
  double price = 0, orderQty = 0, cumQty = 0, leavesQty = 0, avgPx = 0;
  Time::rep timestamp = 0;
  const std::string* sessionID = nullptr;
  std::unique_ptr<char[]> text;
  uint32_t textSize = 0;
  uint16_t ids = 0;   // ClOrdIDs at the end of text
  uint16_t keys = 0;  // of the index's keys, those that name this order
  bool final = false;
  bool instructions = false;  // the other instructions are packed
};

namespace {

// The texts before the other instructions.
constexpr size_t kFields = 9;
// The other instructions, when any is set: these texts, each as a length
// and its bytes, then StopPx, MinQty and MaxFloor as their eight bytes each.
constexpr size_t kInstructionTexts = 8;
constexpr size_t kInstructionNumbers = 3;

// The bytes putLength takes for n.
size_t lengthSize(size_t n) {
  size_t bytes = 1;
  for (; n > 0x7f; n >>= 7) ++bytes;
  return bytes;
}

char* putLength(char* out, size_t n) {
  do {
    *out++ = static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    n >>= 7;
  } while (n > 0);
  return out;
}

// Reads the texts of a packed order in order.
class Unpacker {
 public:
  Unpacker(const char* data, size_t size) : p_(data), end_(data + size) {}
  std::string_view next() {
    size_t n = 0;
    for (int shift = 0; p_ < end_; shift += 7) {
      const auto b = static_cast<unsigned char>(*p_++);
      n |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    n = std::min(n, static_cast<size_t>(end_ - p_));
    const std::string_view out(p_, n);
    p_ += n;
    return out;
  }

  // The bytes not read yet.
  std::string_view rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }

 private:
  const char* p_;
  const char* end_;
};

std::array<std::string_view, kInstructionTexts> instructionTexts(const OrderInstructions& in) {
  return {in.ExpireTime, in.ExpireDate, in.ExecInst,         in.ExDestination,
          in.Currency,   in.SecurityID, in.SecurityIDSource, in.HandlInst};
}

std::array<double, kInstructionNumbers> instructionNumbers(const OrderInstructions& in) {
  return {in.StopPx, in.MinQty, in.MaxFloor};
}

// The packed instructions after TimeInForce, or nothing when none is set
// (a number set means any bits but zero's: -0 is kept too).
std::string packInstructions(const OrderInstructions& in) {
  const auto texts = instructionTexts(in);
  const auto numbers = instructionNumbers(in);
  const bool any = std::any_of(texts.begin(), texts.end(), [](auto t) { return !t.empty(); }) ||
                   std::any_of(numbers.begin(), numbers.end(),
                               [](double v) { return std::bit_cast<uint64_t>(v) != 0; });
  std::string out;
  if (!any) return out;
  char length[10];
  for (std::string_view t : texts) {
    out.append(length, putLength(length, t.size()));
    out.append(t);
  }
  for (double v : numbers) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

void unpackInstructions(std::string_view packed, OrderInstructions& in) {
  if (packed.empty()) return;
  Unpacker r(packed.data(), packed.size());
  for (std::string* f : {&in.ExpireTime, &in.ExpireDate, &in.ExecInst, &in.ExDestination,
                         &in.Currency, &in.SecurityID, &in.SecurityIDSource, &in.HandlInst}) {
    *f = std::string(r.next());
  }
  const std::string_view numbers = r.rest();
  double* const targets[kInstructionNumbers] = {&in.StopPx, &in.MinQty, &in.MaxFloor};
  for (size_t i = 0; i < kInstructionNumbers && (i + 1) * sizeof(double) <= numbers.size(); ++i)
    std::memcpy(targets[i], numbers.data() + i * sizeof(double), sizeof(double));
}

std::vector<std::string_view> idsOf(const OrderBook::Order& o) {
  Unpacker r(o.text.get(), o.textSize);
  for (size_t i = 0; i < kFields + (o.instructions ? 1 : 0); ++i) r.next();
  std::vector<std::string_view> ids;
  for (uint16_t i = 0; i < o.ids; ++i) ids.push_back(r.next());
  return ids;
}

}  // namespace

OrderBook::~OrderBook() {
  std::unordered_set<Order*> all(final_.begin(), final_.end());
  byID_.forEach([&](std::string_view, Order* order) { all.insert(order); });
  for (Order* o : all) delete o;
}

OrderBook::Order* OrderBook::find(std::string_view clOrdID) const { return byID_.find(clOrdID); }

const std::string* OrderBook::session(const Order* order) { return order->sessionID; }

void OrderBook::pack(Order& o, const TrackedOrder& t, std::span<const std::string_view> ids) {
  const OrderStatus& st = t.status;
  const OrderInstructions& in = st.Instructions;
  const std::string instructions = packInstructions(in);
  const std::string_view fields[kFields + 1] = {st.ClOrdID,     st.OrderID,  st.Symbol,  st.Side,
                                                st.OrdStatus,   st.OrdType,  st.Account, st.Text,
                                                in.TimeInForce, instructions};
  const size_t count = instructions.empty() ? kFields : kFields + 1;
  const std::span<const std::string_view> packedFields(fields, count);
  size_t size = 0;
  for (std::string_view f : packedFields) size += lengthSize(f.size()) + f.size();
  for (std::string_view id : ids) size += lengthSize(id.size()) + id.size();
  // Written straight into the order's new bytes: one allocation per pack.
  auto packed = std::make_unique_for_overwrite<char[]>(size);
  char* p = packed.get();
  for (std::string_view f : packedFields) {
    p = putLength(p, f.size());
    p = std::copy(f.begin(), f.end(), p);
  }
  // The keys that name this order move to the new bytes before the old go.
  const std::vector<std::string_view> old =
      o.text && o.ids > 0 ? idsOf(o) : std::vector<std::string_view>();
  for (size_t i = 0; i < ids.size(); ++i) {
    p = putLength(p, ids[i].size());
    const std::string_view key(p, ids[i].size());
    p = std::copy(ids[i].begin(), ids[i].end(), p);
    if (i >= old.size()) continue;
    // The same text, so the entry stays where it is.
    if (auto* entry = byID_.slot(old[i]); entry != nullptr && entry->value == &o) {
      entry->data = key.data();
    }
  }
  o.text = std::move(packed);
  o.textSize = static_cast<uint32_t>(size);
  o.instructions = !instructions.empty();
  o.ids = static_cast<uint16_t>(ids.size());
  o.price = st.Price;
  o.orderQty = st.OrderQty;
  o.cumQty = st.CumQty;
  o.leavesQty = st.LeavesQty;
  o.avgPx = st.AvgPx;
  o.timestamp = st.Timestamp.time_since_epoch().count();
}

TrackedOrder OrderBook::unpack(const Order* o) const {
  TrackedOrder t;
  Unpacker r(o->text.get(), o->textSize);
  OrderStatus& st = t.status;
  OrderInstructions& in = st.Instructions;
  for (std::string* f : {&st.ClOrdID, &st.OrderID, &st.Symbol, &st.Side, &st.OrdStatus, &st.OrdType,
                         &st.Account, &st.Text, &in.TimeInForce}) {
    *f = std::string(r.next());
  }
  if (o->instructions) unpackInstructions(r.next(), in);
  for (uint16_t i = 0; i < o->ids; ++i) t.clOrdIDs.emplace_back(r.next());
  st.Price = o->price;
  st.OrderQty = o->orderQty;
  st.CumQty = o->cumQty;
  st.LeavesQty = o->leavesQty;
  st.AvgPx = o->avgPx;
  st.SessionID = *o->sessionID;
  st.Timestamp = Time(Time::duration(o->timestamp));
  st.TimestampMs = unixMillis(st.Timestamp);
  return t;
}

bool OrderBook::add(const TrackedOrder& order, const std::string* sessionID) {
  const std::string_view id = order.status.ClOrdID;
  auto o = std::make_unique<Order>(Order{.sessionID = sessionID});
  pack(*o, order, {&id, 1});
  // Its one ID ends the packed bytes; the key points there.
  const std::string_view key(o->text.get() + o->textSize - id.size(), id.size());
  if (!byID_.insert(key, o.get())) return false;
  o.release()->keys = 1;
  return true;
}

OrderBook::Order* OrderBook::create(const std::string* sessionID) {
  auto* o = new Order{.sessionID = sessionID};
  pack(*o, TrackedOrder{}, {});
  return o;
}

void OrderBook::addID(Order* o, std::string_view clOrdID) {
  std::vector<std::string_view> ids = idsOf(*o);
  // The new ID is copied into the new bytes first: the caller's view may
  // point into another order's, which goes once it loses its last key.
  ids.push_back(clOrdID);
  pack(*o, unpack(o), ids);
  const std::string_view key = idsOf(*o).back();
  if (auto* entry = byID_.slot(key); entry != nullptr) {
    Order* before = entry->value;
    if (before == o) return;
    entry->data = key.data();
    entry->value = o;
    ++o->keys;
    --before->keys;
    release(before);
    return;
  }
  byID_.insert(key, o);
  ++o->keys;
}

void OrderBook::update(Order* o, const TrackedOrder& state, bool final) {
  pack(*o, state, idsOf(*o));
  if (!final || o->final) return;
  o->final = true;
  final_.push_back(o);
  while (final_.size() > finalKept_) {
    Order* oldest = final_.front();
    final_.pop_front();
    for (std::string_view id : idsOf(*oldest)) {
      // An ID taken over by a later order stays with it.
      if (auto* entry = byID_.slot(id); entry != nullptr && entry->value == oldest) {
        byID_.erase(entry);
      }
    }
    delete oldest;
  }
}

void OrderBook::settle(Order* o) { release(o); }

bool OrderBook::withdraw(std::string_view clOrdID) {
  auto* entry = byID_.slot(clOrdID);
  if (entry == nullptr) return false;
  Order* o = entry->value;
  if (o->final || o->keys != 1 || idsOf(*o).size() != 1) return false;
  byID_.erase(entry);
  delete o;
  return true;
}

void OrderBook::release(Order* o) {
  if (o->keys == 0 && !o->final) delete o;
}

}  // namespace fix
