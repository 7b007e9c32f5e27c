// An index from text keys to pointers, for keys whose bytes live elsewhere:
// the caller keeps each key's bytes alive and unchanged while the key is in
// the index (it may point the entry at another copy of the same text).
//
// Open addressing with linear probing. Each slot holds a part of its key's
// hash beside the key, so a probe reads the slot array alone until a hash
// matches; a node-based map would follow a pointer per entry and allocate
// one node per key. Erasing shifts the entries after the hole back, so no
// tombstones build up. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace fix {

template <class T>
class KeyIndex {
 public:
  struct Slot {
    uint32_t hash = 0;  // the low bits of the key's hash
    uint32_t size = 0;
    const char* data = nullptr;
    T* value = nullptr;  // null: an empty slot

    std::string_view key() const { return {data, size}; }
  };

  // The entry of `key`, or null. Valid until the next insert or erase.
  Slot* slot(std::string_view key) {
    if (slots_.empty()) return nullptr;
    Slot& s = slots_[probe(key, hashOf(key))];
    return s.value == nullptr ? nullptr : &s;
  }
  T* find(std::string_view key) const {
    return slots_.empty() ? nullptr : slots_[probe(key, hashOf(key))].value;
  }

  // Starts fetching the slot where `key` is found or would go, for a caller
  // that looks it up or adds it soon, with other work in between.
  void prefetch(std::string_view key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hashOf(key) & mask()]);
  }

  // Adds the entry; false (and nothing changed) when the key is there.
  // `value` is not null.
  bool insert(std::string_view key, T* value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const uint32_t h = hashOf(key);
    Slot& s = slots_[probe(key, h)];
    if (s.value != nullptr) return false;
    s = Slot{h, static_cast<uint32_t>(key.size()), key.data(), value};
    ++size_;
    return true;
  }

  // Removes the entry `s` points to (from slot()).
  void erase(Slot* s) {
    size_t hole = static_cast<size_t>(s - slots_.data());
    for (size_t j = (hole + 1) & mask(); slots_[j].value != nullptr; j = (j + 1) & mask()) {
      // An entry stays where it is when its home lies after the hole, up to
      // it; otherwise the hole would cut it off from its home.
      const size_t home = slots_[j].hash & mask();
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  size_t size() const { return size_; }

  template <class F>
  void forEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.value != nullptr) f(s.key(), s.value);
    }
  }

 private:
  static uint32_t hashOf(std::string_view key) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
  }
  size_t mask() const { return slots_.size() - 1; }
  // Where `key` (of hash h) is, or else the empty slot where it would go.
  // The table is not empty and never full.
  size_t probe(std::string_view key, uint32_t h) const {
    size_t i = h & mask();
    while (slots_[i].value != nullptr && !(slots_[i].hash == h && slots_[i].key() == key)) {
      i = (i + 1) & mask();
    }
    return i;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.value == nullptr) continue;
      size_t i = s.hash & mask();
      while (slots_[i].value != nullptr) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most 3/4 full
  size_t size_ = 0;
};

}  // namespace fix
