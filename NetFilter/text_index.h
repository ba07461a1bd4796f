// A read-only hash index from texts to lists of rule indexes, built once per
// rule set. One flat table with open addressing and one shared array of rule
// indexes: building it allocates twice, whatever the number of texts, and a
// lookup touches one or two slots.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace netfilter {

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
