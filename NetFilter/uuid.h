// A flow identifier: 16 bytes with the usual 8-4-4-4-12 hexadecimal text form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace netfilter {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier, all 16 bytes zero.
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Reads the canonical text form: 36 characters, hexadecimal digits in the
  // groups 8-4-4-4-12 separated by hyphens, upper- or lower-case (mixed case is
  // accepted too). Anything else, including braces or surrounding blanks, gives
  // no value.
  static std::optional<Uuid> parse(std::string_view text);

  // A fresh random (version 4, RFC 4122 variant) identifier. Thread-safe.
  static Uuid random();

  // The canonical text form in upper case, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string text() const;

  const Bytes& bytes() const { return bytes_; }

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace netfilter

template <>
struct std::hash<netfilter::Uuid> {
  std::size_t operator()(const netfilter::Uuid& id) const noexcept {
    // Identifiers made by counting (tests, tools) differ in a few bytes only,
    // so every byte is mixed into every bit rather than trusted to be random.
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    std::uint64_t h = a * 0x9e3779b97f4a7c15ULL ^ b;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};
