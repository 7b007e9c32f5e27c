// The orders the gateway keeps, compactly: each order's numbers in place,
// its texts (ClOrdID, OrderID, symbol, side, status, type, account, Text,
// time in force and every ClOrdID it has had) packed in one buffer, and an
// index from each of its ClOrdIDs to it whose keys point into that buffer.
// Open orders stay; of the final ones the latest `finalKept` stay, in the
// order they became final. Not thread-safe: the order store
// (order_store.h) holds its lock around every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/key_index.h"
#include "fix/records.h"

namespace fix {

// What the gateway knows of one order, unpacked: its latest state and every
// ClOrdID it has had.
struct TrackedOrder {
  OrderStatus status;
  std::vector<std::string> clOrdIDs;
};

class OrderBook {
 public:
  struct Order;  // packed; defined in order_book.cpp

  explicit OrderBook(size_t finalKept) : finalKept_(finalKept) {}
  ~OrderBook();
  OrderBook(const OrderBook&) = delete;
  OrderBook& operator=(const OrderBook&) = delete;

  // The order known by this ClOrdID, or null.
  Order* find(std::string_view clOrdID) const;
  // The session the order belongs to (the ID string of its session, which
  // outlives the book).
  static const std::string* session(const Order* order);

  // Starts fetching what find and add of this ID will read first.
  void prefetch(std::string_view clOrdID) const { byID_.prefetch(clOrdID); }
  // Adds an order known by its first ClOrdID; false (and nothing added)
  // when that ID is known already.
  bool add(const TrackedOrder& order, const std::string* sessionID);
  // A new order of the session, known by no ID yet.
  Order* create(const std::string* sessionID);
  // Makes the ID one of the order's and names the order by it (another
  // order known by it before loses it).
  void addID(Order* order, std::string_view clOrdID);
  TrackedOrder unpack(const Order* order) const;
  // Replaces the order's state (its IDs stay as they are); a final one is
  // counted among the final orders kept.
  void update(Order* order, const TrackedOrder& state, bool final);
  // Forgets an order that no ID names and that is not among the final
  // ones kept (a report of an order unknown, without a ClOrdID).
  void settle(Order* order);
  // Forgets the order that add() made under this ID, when it is still
  // known by that ID alone and not final (one never sent); false if not.
  bool withdraw(std::string_view clOrdID);

  size_t ids() const { return byID_.size(); }

 private:
  void pack(Order& order, const TrackedOrder& state, std::span<const std::string_view> ids);
  void release(Order* order);

  const size_t finalKept_;
  KeyIndex<Order> byID_;
  std::deque<Order*> final_;
};

}  // namespace fix
