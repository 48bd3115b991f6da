// Map tables with keyed subscripting, as the product's code uses them: a missing key reads as an empty
// value (nullptr), and storing an empty value removes the key, as storing nil does.
//
// `HVMapTable<K, V>` holds strong values of a nullable type V (pointers, shared_ptr, optional,
// function). `HVWeakValueMapTable<K, T>` holds weak references to shared objects: an entry whose
// object has gone reads as missing and is pruned. Neither is thread-safe: guard a shared table with a
// lock of its own.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// A value type with an empty state that tests false, like nil.
template <class V>
concept HVNullableValue = std::default_initializable<V> && std::copyable<V> && !std::is_arithmetic_v<V> &&
                          requires(const V& value) {
                            { static_cast<bool>(value) };
                          };

template <HVNullableValue V>
struct HVStrongValues {
  using Value = V;
  using Stored = V;
  static constexpr bool kEntriesCanGo = false;
  static Stored store(const Value& value) { return value; }
  static Value load(const Stored& stored) { return stored; }
  static bool isGone(const Stored&) { return false; }
};

template <class T>
struct HVWeakValues {
  using Value = std::shared_ptr<T>;
  using Stored = std::weak_ptr<T>;
  static constexpr bool kEntriesCanGo = true;
  static Stored store(const Value& value) { return value; }
  static Value load(const Stored& stored) { return stored.lock(); }
  static bool isGone(const Stored& stored) { return stored.expired(); }
};

template <class K, class V, class Values = HVStrongValues<V>, class Hash = std::hash<K>,
          class Equal = std::equal_to<K>>
class HVMapTable {
 public:
  using Key = K;
  using Value = typename Values::Value;

  // `table[key]` reads like objectForKeyedSubscript: and assigns like setObject:forKeyedSubscript:.
  class Slot {
   public:
    operator Value() const { return table_.objectForKey(key_); }
    Slot& operator=(const Value& value) {
      table_.setObject(value, key_);
      return *this;
    }

   private:
    friend class HVMapTable;
    Slot(HVMapTable& table, Key key) : table_(table), key_(std::move(key)) {}
    HVMapTable& table_;
    Key key_;
  };

  Slot operator[](const Key& key) { return Slot(*this, key); }
  Value operator[](const Key& key) const { return objectForKey(key); }

  // The value for `key`, or an empty value.
  Value objectForKey(const Key& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? Value{} : Values::load(found->second);
  }
  // Stores `value` under `key`, replacing any earlier one; an empty value removes the key.
  void setObject(const Value& value, const Key& key) {
    if (!static_cast<bool>(value)) {
      entries_.erase(key);
      return;
    }
    pruneGone();
    entries_.insert_or_assign(key, Values::store(value));
  }
  void removeObjectForKey(const Key& key) { entries_.erase(key); }
  void removeAllObjects() { entries_.clear(); }

  // Copies every key and value of `other`, overwriting entries with the same key.
  void addEntriesFromMapTable(const HVMapTable& other) {
    if (&other == this) return;
    for (const auto& [key, stored] : other.entries_) {
      if (!Values::isGone(stored)) entries_.insert_or_assign(key, stored);
    }
  }

  // Live entries only.
  size_t count() const {
    size_t live = 0;
    for (const auto& entry : entries_) live += Values::isGone(entry.second) ? 0 : 1;
    return live;
  }
  std::vector<Key> allKeys() const {
    std::vector<Key> keys;
    for (const auto& [key, stored] : entries_) {
      if (!Values::isGone(stored)) keys.push_back(key);
    }
    return keys;
  }
  // Calls `visit(key, value)` for every live entry, in no particular order. The table must not be
  // changed during the walk.
  template <class Visitor>
  void enumerate(Visitor&& visit) const {
    for (const auto& [key, stored] : entries_) {
      Value value = Values::load(stored);
      if (static_cast<bool>(value)) visit(key, value);
    }
  }

 private:
  void pruneGone() {
    if constexpr (Values::kEntriesCanGo) {
      std::erase_if(entries_, [](const auto& entry) { return Values::isGone(entry.second); });
    }
  }

  std::unordered_map<Key, typename Values::Stored, Hash, Equal> entries_;
};

template <class K, class T, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
using HVWeakValueMapTable = HVMapTable<K, std::shared_ptr<T>, HVWeakValues<T>, Hash, Equal>;
