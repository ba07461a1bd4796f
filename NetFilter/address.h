// Destinations as the filter names them: IP addresses, sets of address ranges
// read from CIDR texts, the fixed local networks, host-name normalisation with
// suffix lists, and sets of host-name suffixes. Everything here is a value,
// immutable once built, and safe to read from any number of threads.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "snapshot_error.h"
#include "text_index.h"

namespace netfilter {

// Hashing for string-keyed sets and maps that are looked up with string_view
// without building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// An unsigned 128-bit number, ordered by hi then lo. As an IPv6 address, hi
// holds the first eight bytes and lo the last eight, each big-endian.
struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  friend constexpr bool operator==(U128, U128) = default;
  friend constexpr std::strong_ordering operator<=>(U128, U128) = default;
};

// The host side of a flow's remote endpoint: exactly what the filter reads of
// it. A missing endpoint is an absent std::optional<Endpoint>.
struct Endpoint {
  enum class Kind { hostPort, other };
  enum class HostKind { name, ipv4, ipv6, other };

  // A host-and-port endpoint whose host is a name.
  static Endpoint hostName(std::string name);
  // A host-and-port endpoint whose host is an IPv4 address (its 4 raw bytes).
  static Endpoint ipv4(std::array<std::uint8_t, 4> bytes);
  // A host-and-port endpoint whose host is an IPv6 address (its 16 raw bytes).
  static Endpoint ipv6(std::array<std::uint8_t, 16> bytes);
  // A host-and-port endpoint whose host is of some other kind.
  static Endpoint otherHost();
  // An endpoint that is not host-and-port (a service, a URL, ...).
  static Endpoint notHostPort();

  // The raw address bytes: 4 for ipv4, 16 for ipv6, none otherwise.
  std::span<const std::uint8_t> bytes() const { return std::span<const std::uint8_t>(raw.data(), rawSize); }

  Kind kind = Kind::other;
  HostKind hostKind = HostKind::other;
  std::string name;  // the host name, for HostKind::name
  // The address bytes are held inline, so an endpoint of an address costs no
  // allocation on the flow path.
  std::array<std::uint8_t, 16> raw{};
  std::uint8_t rawSize = 0;
};

struct Destination;

// An IPv4 or IPv6 address. Every factory here turns an IPv4-mapped IPv6
// address (::ffff:a.b.c.d) into the IPv4 address, so a v6 Address is never
// IPv4-mapped; an IPv4-compatible address (::a.b.c.d) stays v6.
class Address {
 public:
  enum class Family { v4, v6 };

  // The IPv4 address with the given number, the first octet in the top byte.
  static constexpr Address v4(std::uint32_t value) { return Address(Family::v4, U128{0, value}); }
  // The IPv6 address with the given value, taken as it is.
  static constexpr Address v6(U128 value) { return Address(Family::v6, value); }

  // Reads an address text. Square brackets around the whole text and a zone
  // suffix ("%en0") are dropped first; the rest must be non-empty and shorter
  // than 46 characters and be accepted by inet_pton for IPv4 or IPv6. Nothing
  // is trimmed. Gives none for anything else.
  static std::optional<Address> fromText(std::string_view text);
  // Exactly 4 bytes give v4 (first byte most significant), exactly 16 bytes
  // are read as fromIn6; any other count gives none.
  static std::optional<Address> fromBytes(std::span<const std::uint8_t> bytes);
  // Sixteen IPv6 address bytes in network order.
  static Address fromIn6(std::span<const std::uint8_t, 16> bytes);

  // The address, or none when it is absent or unspecified.
  static std::optional<Address> known(const std::optional<Address>& address);

  // The destination of a flow from its remote endpoint and the host name the
  // flow gives. An empty host name counts as absent. The address comes only
  // from a host-and-port endpoint whose host is an address, and is dropped
  // when unspecified; the host name is the given one, else the endpoint's name.
  static Destination destination(const std::optional<Endpoint>& endpoint,
                                 const std::optional<std::string>& hostname);
  // The same from the host text of an older host endpoint: a text that reads
  // as an address gives the address, any other text serves as host name when
  // none is given.
  static Destination destinationFromLegacyHost(const std::optional<std::string>& legacyHost,
                                               const std::optional<std::string>& hostname);

  Family family() const { return family_; }
  bool isV4() const { return family_ == Family::v4; }
  bool isV6() const { return family_ == Family::v6; }
  // The IPv4 number. Requires isV4().
  std::uint32_t v4Value() const { return static_cast<std::uint32_t>(value_.lo); }
  // The IPv6 value. Requires isV6().
  U128 v6Value() const { return value_; }

  // True for 0.0.0.0 and for ::.
  bool isUnspecified() const { return value_ == U128{}; }
  // True when the address lies in one of the fixed local networks.
  bool isLocal() const;
  // Dotted decimal for v4; inet_ntop's form for v6 (empty if it fails).
  std::string text() const;

  friend constexpr bool operator==(const Address&, const Address&) = default;

 private:
  constexpr Address(Family family, U128 value) : family_(family), value_(value) {}

  Family family_;
  U128 value_;  // v4 keeps its number in lo, with hi zero
};

// Where a flow goes, as the judgement takes it.
struct Destination {
  std::optional<Address> address;
  std::optional<std::string> hostname;
};

// A closed range of addresses of one width.
template <class T>
struct Range {
  T lo;
  T hi;
  friend constexpr bool operator==(const Range&, const Range&) = default;
};
using V4Range = Range<std::uint32_t>;
using V6Range = Range<U128>;

// Sets of address ranges, one sorted list per family, with overlapping and
// adjacent ranges merged, so membership is a binary search.
class RangeSet {
 public:
  // The range of one CIDR text.
  using Parsed = std::variant<V4Range, V6Range>;

  // The empty set.
  RangeSet() = default;

  // Reads one CIDR text: an address as fromText reads it, optionally followed
  // by "/" and a decimal prefix length (a sign is allowed). Host bits below
  // the prefix are accepted and covered. For an IPv4-mapped IPv6 text the
  // prefix counts from the IPv6 width. Fails with "cidr " + the text as given.
  static SnapshotResult<Parsed> parse(std::string_view cidr);
  // Reads every text in order and merges the ranges; fails with the first
  // text's refusal, unchanged.
  static SnapshotResult<RangeSet> fromCidrs(std::span<const std::string_view> cidrs);
  static SnapshotResult<RangeSet> fromCidrs(const std::vector<std::string>& cidrs);

  // Whether a range of the address's own family holds it.
  bool contains(const Address& address) const;
  // Number of ranges in both families together.
  std::size_t count() const { return v4_.size() + v6_.size(); }

  // The merged lists: sorted by lo, and any two neighbours a, b have
  // b.lo > a.hi + 1.
  const std::vector<V4Range>& v4Ranges() const { return v4_; }
  const std::vector<V6Range>& v6Ranges() const { return v6_; }

  friend bool operator==(const RangeSet&, const RangeSet&) = default;

 private:
  template <class T, class Next>
  static std::vector<Range<T>> merge(std::vector<Range<T>> ranges, Next next);
  template <class T>
  static bool search(const std::vector<Range<T>>& ranges, T value);

  std::vector<V4Range> v4_;
  std::vector<V6Range> v6_;
};

// The networks whose flows are always allowed: this host, private, shared,
// link-local, multicast and broadcast ranges of both families.
class LocalNetworks {
 public:
  // The fourteen CIDR texts, in order.
  static const std::array<std::string_view, 14>& cidrs();
  // The process-wide instance, built on first use (thread-safe).
  static const LocalNetworks& shared();

  // The ranges of cidrs(); empty should they fail to build.
  const RangeSet& ranges() const { return ranges_; }
  bool contains(const Address& address) const { return ranges_.contains(address); }

 private:
  LocalNetworks();
  RangeSet ranges_;
};

// The suffixes of one normalised host name, longest first: the whole name,
// then what follows each "." that has text after it, at most 128 entries.
// Holds its own copy of the name, so it allocates nothing for names of up to
// 253 bytes; entries are views into it and live as long as the list.
class SuffixList {
 public:
  static constexpr std::size_t maxEntries = 128;
  static constexpr std::size_t maxNameBytes = 253;

  SuffixList() = default;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](std::size_t i) const {
    return std::string_view(name_.data() + offsets_[i], length_ - offsets_[i]);
  }
  // The normalised name (empty when the list is).
  std::string_view name() const { return std::string_view(name_.data(), length_); }

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const SuffixList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { iterator old = *this; ++i_; return old; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
   private:
    const SuffixList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, count_); }

 private:
  friend struct HostName;
  std::array<char, maxNameBytes> name_{};
  std::array<std::uint8_t, maxEntries> offsets_{};
  std::uint16_t length_ = 0;
  std::uint16_t count_ = 0;
};

// Host-name handling. Names are compared after normalize(): Unicode lower
// case, canonically composed (NFC), trailing dots, one leading "*." and
// leading dots removed.
struct HostName {
  HostName() = delete;

  // Names under which a host is local by convention, tried in this order.
  static const std::array<std::string_view, 8>& conventionalLocalSuffixes();

  // The normalised form of a name. Bytes that are not valid UTF-8 are kept
  // as they are.
  static std::string normalize(std::string_view name);
  // The suffix list of the normalised name; empty when that name is empty or
  // longer than 253 bytes.
  static SuffixList suffixes(std::string_view name);
  // The normalised name is "localhost" or ends with ".localhost" or ".local".
  static bool isLocalName(std::string_view name);
  // A dotted name that is, or ends in ".", one of the conventional local
  // suffixes; or a single-label name without ":".
  static bool isLocalByConvention(std::string_view name);

  // The same two tests for a name that is already normalised.
  static bool isLocalNormalizedName(std::string_view normalized);
  static bool isLocalByConventionNormalized(std::string_view normalized);
};

// A set of normalised, non-empty host names that a rule or quiet mode names.
class SuffixSet {
 public:
  SuffixSet() = default;
  // Normalises every name and keeps the non-empty results.
  explicit SuffixSet(std::span<const std::string_view> names);
  explicit SuffixSet(const std::vector<std::string>& names);

  // The names, copied into a new set on each call.
  StringSet names() const;
  // Calls f(name) once for each name, in no particular order. The views
  // live as long as the set is neither changed nor moved.
  template <class F>
  void forEachName(F f) const {
    names_.forEach(f);
  }
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  bool contains(std::string_view name) const { return names_.contains(name); }

  // The first entry of the list that the set holds (with a list from
  // HostName::suffixes, the longest matching suffix), or none. The view
  // points into the list.
  std::optional<std::string_view> match(const SuffixList& suffixes) const;
  bool matches(const SuffixList& suffixes) const { return match(suffixes).has_value(); }

  friend bool operator==(const SuffixSet&, const SuffixSet&) = default;

 private:
  TextSet names_;
};

}  // namespace netfilter

template <>
struct std::hash<netfilter::U128> {
  std::size_t operator()(const netfilter::U128& v) const noexcept {
    return std::hash<std::uint64_t>{}(v.hi) * 0x9e3779b97f4a7c15ULL ^ std::hash<std::uint64_t>{}(v.lo);
  }
};

template <>
struct std::hash<netfilter::Address> {
  std::size_t operator()(const netfilter::Address& a) const noexcept {
    return std::hash<netfilter::U128>{}(a.isV4() ? netfilter::U128{0, a.v4Value()} : a.v6Value()) ^
           (a.isV4() ? 0x51ed27ULL : 0);
  }
};
