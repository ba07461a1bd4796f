// Flat hash tables of texts for the rule model: a set of texts that owns
// them, and a read-only index from texts to lists of rule indexes. Both use
// open addressing over one array kept at most half full, so building one
// allocates a few times whatever the number of texts, and a lookup touches
// one or two slots.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netfilter {

// A set of texts, kept back to back in one buffer. A value: copies and moves
// keep working, as slots hold offsets rather than pointers.
class TextSet {
 public:
  TextSet() = default;
  // Room for expected texts before the table grows.
  explicit TextSet(std::size_t expected, std::size_t expectedBytes = 0) {
    if (expected > 0) slots_.assign(std::bit_ceil(expected * 2), Slot{});
    chars_.reserve(expectedBytes);
  }

  // Adds text unless the set holds it; true when it was added.
  bool insert(std::string_view text) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = hashOf(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = Slot{chars_.size(), static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(hash), true};
        chars_.append(text);
        ++count_;
        return true;
      }
      if (is(slot, text, static_cast<std::uint32_t>(hash))) return false;
    }
  }

  bool contains(std::string_view text) const {
    if (count_ == 0) return false;
    const std::size_t hash = hashOf(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used) return false;
      if (is(slot, text, static_cast<std::uint32_t>(hash))) return true;
    }
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls f(text) once for each text, in no particular order. The views live
  // as long as the set is neither changed nor moved.
  template <class F>
  void forEach(F f) const {
    for (const Slot& slot : slots_) {
      if (slot.used) f(std::string_view(chars_.data() + slot.offset, slot.length));
    }
  }

  // Equal when both hold the same texts.
  friend bool operator==(const TextSet& a, const TextSet& b) {
    if (a.count_ != b.count_) return false;
    bool same = true;
    a.forEach([&](std::string_view text) { same = same && b.contains(text); });
    return same;
  }

 private:
  struct Slot {
    std::size_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t hash = 0;  // low bits of the full hash, to skip most comparisons
    bool used = false;
  };

  static std::size_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

  bool is(const Slot& slot, std::string_view text, std::uint32_t hash) const {
    return slot.hash == hash && slot.length == text.size() &&
           (slot.length == 0 || std::memcmp(chars_.data() + slot.offset, text.data(), slot.length) == 0);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(8, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      std::size_t i = slot.hash & mask;  // the table never reaches 2^32 slots
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::string chars_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
};

class TextIndex {
 public:
  using Entry = std::pair<std::string_view, std::uint32_t>;

  TextIndex() = default;

  // Lists every entry's rule under its text, in the order of the entries.
  // The texts are viewed, not copied: they must outlive the index.
  explicit TextIndex(std::span<const Entry> entries) {
    if (entries.empty()) return;
    // At most half full, so a miss ends after a probe or two.
    slots_.assign(std::bit_ceil(entries.size() * 2), Slot{});
    mask_ = slots_.size() - 1;
    std::vector<std::uint32_t> slotOf(entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
      std::string_view text = entries[e].first;
      const std::size_t hash = hashOf(text);
      std::size_t i = hash & mask_;
      for (;; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.count == 0) {
          slot = Slot{text.data(), static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(hash), 0, 0};
          ++keys_;
          break;
        }
        if (slot.is(text, static_cast<std::uint32_t>(hash))) break;
      }
      ++slots_[i].count;
      slotOf[e] = static_cast<std::uint32_t>(i);
    }
    std::uint32_t next = 0;
    for (Slot& slot : slots_) {
      slot.begin = next;
      next += slot.count;
      slot.count = 0;  // refilled below
    }
    rules_.resize(entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
      Slot& slot = slots_[slotOf[e]];
      rules_[slot.begin + slot.count++] = entries[e].second;
    }
  }

  bool empty() const { return keys_ == 0; }
  // Number of distinct texts.
  std::size_t size() const { return keys_; }

  // The rules listed under text, in entry order; empty when there are none.
  std::span<const std::uint32_t> find(std::string_view text) const {
    if (keys_ == 0) return {};
    const std::size_t hash = hashOf(text);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.count == 0) return {};
      if (slot.is(text, static_cast<std::uint32_t>(hash))) return {rules_.data() + slot.begin, slot.count};
    }
  }

  // Calls f(text, rules) once for each distinct text, in no particular order.
  template <class F>
  void forEach(F f) const {
    for (const Slot& slot : slots_) {
      if (slot.count != 0) {
        f(std::string_view(slot.data, slot.length),
          std::span<const std::uint32_t>(rules_.data() + slot.begin, slot.count));
      }
    }
  }

 private:
  // An empty slot has count 0; every text in the index has at least one rule.
  struct Slot {
    const char* data = nullptr;
    std::uint32_t length = 0;
    std::uint32_t hash = 0;  // low bits of the full hash, to skip most comparisons
    std::uint32_t begin = 0;
    std::uint32_t count = 0;

    bool is(std::string_view text, std::uint32_t h) const {
      return hash == h && length == text.size() && (length == 0 || std::memcmp(data, text.data(), length) == 0);
    }
  };

  static std::size_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> rules_;
  std::size_t mask_ = 0;
  std::size_t keys_ = 0;
};

}  // namespace netfilter
