// Drives address, CIDR and host-name reading with arbitrary bytes and checks
// the invariants every result must keep. Any violation aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"

namespace {

using namespace netfilter;

// Unlike assert, this also stops in a build with NDEBUG set, so a broken invariant reaches the
// fuzzer as a crash.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool isMappedV6(const Address& a) { return a.isV6() && a.v6Value().hi == 0 && (a.v6Value().lo >> 32) == 0xFFFF; }

void checkAddress(const std::optional<Address>& a) {
  if (!a) return;
  check(!isMappedV6(*a), "an IPv4-mapped address stays v6");
  std::string text = a->text();
  check(!text.empty(), "address text is empty");
  // Both sides are optionals, so a text that no longer parses compares unequal and aborts just as
  // a different address does.
  check(Address::fromText(text) == a, "address text does not read back");
}

// Neighbouring ranges must leave a gap, not merely avoid overlap: 1-3 followed by 5-6 passes,
// while 1-3 followed by 4-6 fails because the two should have been joined.
template <class T>
void checkMerged(const std::vector<Range<T>>& ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    check(ranges[i].lo <= ranges[i].hi, "range with lo > hi");
    if (i == 0) continue;
    const Range<T>& a = ranges[i - 1];
    const Range<T>& b = ranges[i];
    // b.lo > a.hi + 1, written so that it cannot overflow.
    check(a.hi < b.lo, "ranges out of order or overlapping");
    if constexpr (std::is_same_v<T, U128>) {
      // Adds one with a carry by hand: a low half of all ones becomes 0 and the high half grows by
      // one. The order check above rules out the largest value for a.hi, so the sum cannot wrap.
      U128 next = a.hi.lo == ~0ULL ? U128{a.hi.hi + 1, 0} : U128{a.hi.hi, a.hi.lo + 1};
      check(next < b.lo, "v6 ranges touch");
    } else {
      check(a.hi + 1 < b.lo, "v4 ranges touch");
    }
  }
}

// The address part of a CIDR text that parsed.
std::optional<Address> cidrAddress(std::string_view cidr) {
  // Without a slash, find gives npos and substr keeps the whole text.
  return Address::fromText(cidr.substr(0, cidr.find('/')));
}

void checkParsed(std::string_view cidr) {
  SnapshotResult<RangeSet::Parsed> parsed = RangeSet::parse(cidr);
  if (!parsed) {
    check(parsed.error().text == "cidr " + std::string(cidr), "refusal text is not cidr + text");
    return;
  }
  std::optional<Address> a = cidrAddress(cidr);
  check(a.has_value(), "accepted CIDR without a readable address");
  if (const V4Range* r = std::get_if<V4Range>(&*parsed)) {
    // Tests containment, not equality with r->lo, so the address may lie anywhere in its range.
    // isV4() comes first so that v4Value() is only asked of a v4 address.
    check(a->isV4() && r->lo <= a->v4Value() && a->v4Value() <= r->hi, "address outside its v4 range");
    if (cidr.find('/') == std::string_view::npos) check(r->lo == r->hi, "single address gives a wider range");
  } else {
    const V6Range& r6 = std::get<V6Range>(*parsed);
    check(a->isV6() && r6.lo <= a->v6Value() && a->v6Value() <= r6.hi, "address outside its v6 range");
    if (cidr.find('/') == std::string_view::npos) check(r6.lo == r6.hi, "single address gives a wider range");
  }
}

void checkSet(const std::vector<std::string>& cidrs) {
  SnapshotResult<RangeSet> set = RangeSet::fromCidrs(cidrs);
  if (!set) {
    check(set.error().text.starts_with("cidr "), "set refusal without cidr prefix");
    return;
  }
  checkMerged(set->v4Ranges());
  checkMerged(set->v6Ranges());
  for (const std::string& cidr : cidrs) {
    std::optional<Address> a = cidrAddress(cidr);
    // A set that was accepted must cover each input line, even where merging has changed the range
    // it came from.
    check(a && set->contains(*a), "parsed address missing from its set");
  }
}

void checkSuffixes(std::string_view name) {
  SuffixList list = HostName::suffixes(name);
  std::string normalized = HostName::normalize(name);
  check(list.size() <= 128, "more than 128 suffixes");
  if (list.empty()) {
    // An empty list is allowed only for a name that normalises to nothing or to more than 253
    // characters.
    check(normalized.empty() || normalized.size() > 253, "no suffixes for a usable name");
    return;
  }
  check(list[0] == normalized, "first suffix is not the normalised name");
  for (std::string_view s : list) {
    check(!s.empty() && std::string_view(normalized).ends_with(s), "entry is not a suffix of the name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  checkAddress(Address::fromText(text));
  checkAddress(Address::fromBytes(std::span<const std::uint8_t>(data, size)));
  // The fixed-extent span requires exactly 16 elements, hence the size test; bytes after the
  // sixteenth are ignored here.
  if (size >= 16) checkAddress(Address::fromIn6(std::span<const std::uint8_t, 16>(data, 16)));

  checkParsed(text);
  std::vector<std::string> lines;
  // With <=, input ending in a line feed still yields a last empty line: "a\n" gives "a" and "".
  // Empty input gives one empty line.
  for (std::size_t start = 0; start <= size;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = size;
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& line : lines) checkParsed(line);
  checkSet(lines);

  checkSuffixes(text);
  (void)HostName::isLocalName(text);
  (void)HostName::isLocalByConvention(text);
  return 0;
}
