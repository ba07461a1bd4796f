/*
 * Turns flow endpoints, address texts, CIDR texts and host names into plain values that can be
 * compared, and answers membership questions about them. Address::destination reduces an endpoint
 * to an optional address and an optional host name; IPv6 bytes pass through fromIn6 on the way, so
 * a mapped address is already IPv4 when it reaches a range lookup. CIDR texts become closed ranges
 * in RangeSet::parse, and merge must sort and join them before search can work on them.
 * LocalNetworks holds one such set for the whole process. Host names pass through NormalizedName
 * both when a SuffixSet is built and when a SuffixList is made, which lets SuffixSet::match
 * compare bytes.
 */
#include "address.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace netfilter {

// ---------------------------------------------------------------- Endpoint

Endpoint Endpoint::hostName(std::string name) {
  Endpoint e;
  e.kind = Kind::hostPort;
  e.hostKind = HostKind::name;
  e.name = std::move(name);
  return e;
}

Endpoint Endpoint::ipv4(std::array<std::uint8_t, 4> bytes) {
  Endpoint e;
  e.kind = Kind::hostPort;
  e.hostKind = HostKind::ipv4;
  // The four octets take the front of raw and the rest stays zero. rawSize is what makes bytes()
  // stop after four, and fromBytes picks the family from that length.
  std::copy(bytes.begin(), bytes.end(), e.raw.begin());
  e.rawSize = 4;
  return e;
}

Endpoint Endpoint::ipv6(std::array<std::uint8_t, 16> bytes) {
  Endpoint e;
  e.kind = Kind::hostPort;
  e.hostKind = HostKind::ipv6;
  e.raw = bytes;
  e.rawSize = 16;
  return e;
}

Endpoint Endpoint::otherHost() {
  Endpoint e;
  e.kind = Kind::hostPort;
  e.hostKind = HostKind::other;
  return e;
}

// Relies on the field defaults: kind is other and rawSize is 0, so bytes() is empty.
Endpoint Endpoint::notHostPort() { return Endpoint{}; }

// ----------------------------------------------------------------- Address

namespace {

constexpr std::size_t kAddressTextLimit = 46;  // INET6_ADDRSTRLEN

// Needs eight readable bytes at p. Shifting byte by byte gives the same number on any host byte
// order and needs no alignment.
std::uint64_t readBigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The inverse of readBigEndian64: it fills p from the last byte backwards, taking the low byte of
// v each time.
void writeBigEndian64(std::uint64_t v, std::uint8_t* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// The common IPv4 text, four decimal octets of 0 to 255 without leading
// zeros, read without the C library. Gives none for anything else, which
// inet_pton then judges; it accepts every text this accepts, with the same value.
std::optional<std::uint32_t> plainDottedQuad(std::string_view text) {
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    std::uint32_t n = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') n = n * 10 + (text[i++] - '0');
    // The loop above stops after three digits, so n is at most 999 and cannot overflow. A fourth
    // digit stays unread and then fails the dot test or the end test.
    const std::size_t digits = i - start;
    // A lone "0" passes, while "01" is left to inet_pton to judge.
    if (digits == 0 || n > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | n;
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Address> Address::fromText(std::string_view text) {
  // Both brackets must enclose the whole text. "[fe80::1%en0]" is read, but in "[fe80::1]%en0" the
  // last character is not a bracket, so the brackets stay and the text is refused.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // The zone is discarded, not stored, so the same link-local address on two interfaces gives
  // equal Address values.
  if (auto percent = text.find('%'); percent != std::string_view::npos) text = text.substr(0, percent);
  // Staying below the limit leaves room in buf for the closing NUL. This runs after the stripping,
  // so "[]" and "%en0" are refused here as empty.
  if (text.empty() || text.size() >= kAddressTextLimit) return std::nullopt;
  if (std::optional<std::uint32_t> quad = plainDottedQuad(text)) return v4(*quad);
  // inet_pton reads up to a NUL; a text with one inside would otherwise be
  // judged by its first part alone.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;

  char buf[kAddressTextLimit];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';

  // Dotted-quad IPv4 texts hold no ":", and every IPv6 text holds one, so
  // only one of the two readers can accept a given text.
  std::uint8_t bytes[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, bytes) == 1) {
      return v4((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
                std::uint32_t{bytes[3]});
    }
  } else if (inet_pton(AF_INET6, buf, bytes) == 1) {
    return fromIn6(std::span<const std::uint8_t, 16>(bytes, 16));
  }
  return std::nullopt;
}

std::optional<Address> Address::fromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) {
    return v4((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
              std::uint32_t{bytes[3]});
  }
  if (bytes.size() == 16) return fromIn6(bytes.first<16>());
  return std::nullopt;
}

Address Address::fromIn6(std::span<const std::uint8_t, 16> b) {
  // A mapped address has ten zero bytes, then FF FF, then the IPv4 octets. The two FF bytes are
  // tested first, and the loop ends at the first non-zero byte.
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) {
    return v4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) |
              std::uint32_t{b[15]});
  }
  return v6(U128{readBigEndian64(b.data()), readBigEndian64(b.data() + 8)});
}

std::optional<Address> Address::known(const std::optional<Address>& address) {
  if (!address || address->isUnspecified()) return std::nullopt;
  return address;
}

bool Address::isLocal() const { return LocalNetworks::shared().contains(*this); }

std::string Address::text() const {
  if (isV4()) {
    std::uint32_t v = v4Value();
    return std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 0xFF) + '.' + std::to_string((v >> 8) & 0xFF) +
           '.' + std::to_string(v & 0xFF);
  }
  std::uint8_t bytes[16];
  // inet_ntop reads bytes in network order, so the two halves are written back as fromIn6 read
  // them. A buffer of 46 bytes holds the longest IPv6 text with its NUL.
  writeBigEndian64(value_.hi, bytes);
  writeBigEndian64(value_.lo, bytes + 8);
  char buf[kAddressTextLimit];
  if (inet_ntop(AF_INET6, bytes, buf, sizeof buf) == nullptr) return std::string();
  return std::string(buf);
}

Destination Address::destination(const std::optional<Endpoint>& endpoint, const std::optional<std::string>& hostname) {
  std::optional<std::string> given = nonEmpty(hostname);
  if (!endpoint || endpoint->kind != Endpoint::Kind::hostPort) return Destination{std::nullopt, given};
  switch (endpoint->hostKind) {
    case Endpoint::HostKind::name:
      // The name given with the flow wins over the endpoint's own. Neither is normalised here;
      // that happens when suffixes or the local-name tests are asked for.
      return Destination{std::nullopt, given ? given : std::optional<std::string>(endpoint->name)};
    case Endpoint::HostKind::ipv4:
    case Endpoint::HostKind::ipv6:
      return Destination{known(fromBytes(endpoint->bytes())), given};
    case Endpoint::HostKind::other:
      break;
  }
  return Destination{std::nullopt, given};
}

Destination Address::destinationFromLegacyHost(const std::optional<std::string>& legacyHost,
                                               const std::optional<std::string>& hostname) {
  std::optional<std::string> given = nonEmpty(hostname);
  if (!legacyHost || legacyHost->empty()) return Destination{std::nullopt, given};
  if (std::optional<Address> address = fromText(*legacyHost)) return Destination{known(address), given};
  return Destination{std::nullopt, given ? given : legacyHost};
}

// ---------------------------------------------------------------- RangeSet

namespace {

SnapshotError badCidr(std::string_view cidr) { return SnapshotError::bad("cidr " + std::string(cidr)); }

// Reads a decimal number with an optional sign. Values far outside any prefix
// range are clamped, so no text can overflow.
std::optional<long> readPrefixLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses a sign with no digits after it.
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // value is at most 100000 before each step, so the product stays near a million and fits any
    // long. A text such as "999999999999" ends at 100000, which parse refuses as out of range.
    value = std::min(value * 10 + (c - '0'), 100000L);
  }
  return negative ? -value : value;
}

// Shifting a 64-bit number by 64 is undefined, so prefixes 64 and 128 are handled apart and the
// remaining shifts stay between 0 and 63. Prefix 10 gives hi 0xFFC0000000000000 and lo 0.
U128 v6Mask(long prefix) {
  if (prefix <= 0) return U128{0, 0};
  if (prefix >= 128) return U128{~0ULL, ~0ULL};
  if (prefix <= 64) return U128{prefix == 64 ? ~0ULL : ~(~0ULL >> prefix), 0};
  return U128{~0ULL, ~(~0ULL >> (prefix - 64))};
}

}  // namespace

SnapshotResult<RangeSet::Parsed> RangeSet::parse(std::string_view cidr) {
  std::string_view addressText = cidr;
  std::optional<std::string_view> prefixText;
  if (auto slash = cidr.find('/'); slash != std::string_view::npos) {
    addressText = cidr.substr(0, slash);
    prefixText = cidr.substr(slash + 1);
    if (prefixText->find('/') != std::string_view::npos) return badCidr(cidr);
  }
  std::optional<Address> address = Address::fromText(addressText);
  if (!address) return badCidr(cidr);

  if (!prefixText) {
    if (address->isV4()) return Parsed(V4Range{address->v4Value(), address->v4Value()});
    return Parsed(V6Range{address->v6Value(), address->v6Value()});
  }
  std::optional<long> prefix = readPrefixLength(*prefixText);
  if (!prefix) return badCidr(cidr);

  if (address->isV4()) {
    long bits = *prefix;
    if (addressText.find(':') != std::string_view::npos) bits -= 96;
    if (bits < 0 || bits > 32) return badCidr(cidr);
    // Prefix 0 has its own case because shifting a 32-bit number by 32 is undefined.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    std::uint32_t v = address->v4Value();
    return Parsed(V4Range{v & mask, v | ~mask});
  }
  if (*prefix < 0 || *prefix > 128) return badCidr(cidr);
  U128 mask = v6Mask(*prefix);
  U128 v = address->v6Value();
  return Parsed(V6Range{U128{v.hi & mask.hi, v.lo & mask.lo}, U128{v.hi | ~mask.hi, v.lo | ~mask.lo}});
}

// Sorts by lo, then sweeps once, either widening the last kept range or starting a new one. next
// gives the value after its argument, or none at the top of the address space, where adding one
// would wrap to zero. The ranges 1-3, 4-6 and 9-9 become 1-6 and 9-9.
template <class T, class Next>
std::vector<Range<T>> RangeSet::merge(std::vector<Range<T>> ranges, Next next) {
  // Ranges that tie in lo merge to the same result in either order, so the
  // sort need not be stable.
  std::sort(ranges.begin(), ranges.end(), [](const Range<T>& a, const Range<T>& b) { return a.lo < b.lo; });
  std::size_t kept = 0;  // merged in place: ranges[0, kept) is the output so far
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // kept never exceeds i, so writing output cannot overwrite a range that is still to be read.
    const Range<T> r = ranges[i];
    if (kept == 0) {
      ranges[kept++] = r;
      continue;
    }
    Range<T>& last = ranges[kept - 1];
    std::optional<T> after = next(last.hi);
    if (!after) continue;  // last already reaches the top of the address space
    if (r.lo <= *after) {
      // The maximum is needed because r may lie wholly inside last: 1-10 followed by 2-3 must stay
      // 1-10.
      last.hi = std::max(last.hi, r.hi);
    } else {
      ranges[kept++] = r;
    }
  }
  ranges.resize(kept);
  ranges.shrink_to_fit();
  return ranges;
}

// Correct only on lists that merge has produced: sorted and without overlap, so a value below lo
// rules out everything to the right and a value above hi everything to the left.
template <class T>
bool RangeSet::search(const std::vector<Range<T>>& ranges, T value) {
  std::size_t low = 0;
  std::size_t high = ranges.size();  // one past the last candidate
  while (low < high) {
    std::size_t mid = low + (high - low) / 2;
    if (value < ranges[mid].lo) {
      high = mid;
    } else if (value <= ranges[mid].hi) {
      return true;
    } else {
      low = mid + 1;
    }
  }
  return false;
}

SnapshotResult<RangeSet> RangeSet::fromCidrs(const std::vector<std::string>& cidrs) {
  // The views borrow the caller's strings for this call only; the finished set holds numbers, not
  // text.
  std::vector<std::string_view> views(cidrs.begin(), cidrs.end());
  return fromCidrs(views);
}

SnapshotResult<RangeSet> RangeSet::fromCidrs(std::span<const std::string_view> cidrs) {
  std::vector<V4Range> v4;
  std::vector<V6Range> v6;
  v4.reserve(cidrs.size());
  for (std::string_view cidr : cidrs) {
    SnapshotResult<Parsed> parsed = parse(cidr);
    // One refused text fails the whole call, and the ranges read so far are discarded.
    if (!parsed) return parsed.error();
    if (const V4Range* r = std::get_if<V4Range>(&*parsed)) {
      v4.push_back(*r);
    } else {
      v6.push_back(std::get<V6Range>(*parsed));
    }
  }
  RangeSet set;
  set.v4_ = merge(std::move(v4), [](std::uint32_t x) -> std::optional<std::uint32_t> {
    if (x == ~std::uint32_t{0}) return std::nullopt;
    return x + 1;
  });
  set.v6_ = merge(std::move(v6), [](U128 x) -> std::optional<U128> {
    // Adds one across the two halves: when lo is all ones it wraps to 0 and carries into hi. Only
    // when both are all ones is there no next address.
    if (x.lo != ~0ULL) return U128{x.hi, x.lo + 1};
    if (x.hi == ~0ULL) return std::nullopt;
    return U128{x.hi + 1, 0};
  });
  return set;
}

// The families never mix: a set built from "::/0" alone holds no IPv4 address, not even one that
// arrived in mapped form, since that has become IPv4.
bool RangeSet::contains(const Address& address) const {
  if (address.isV4()) return search(v4_, address.v4Value());
  return search(v6_, address.v6Value());
}

// ----------------------------------------------------------- LocalNetworks

const std::array<std::string_view, 14>& LocalNetworks::cidrs() {
  // Every entry must be readable by RangeSet::parse, because a single refusal leaves the whole set
  // empty. When adding or removing a network, change the array size here and in the header too.
  static constexpr std::array<std::string_view, 14> kCidrs = {
      "0.0.0.0/8",      "10.0.0.0/8",  "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
      "172.16.0.0/12",  "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "::/128",
      "::1/128",        "fe80::/10",   "fc00::/7",      "ff00::/8",
  };
  return kCidrs;
}

LocalNetworks::LocalNetworks() {
  std::vector<std::string> texts(cidrs().begin(), cidrs().end());
  // On failure ranges_ keeps its default, the empty set, and isLocal then answers false for every
  // address.
  if (SnapshotResult<RangeSet> built = RangeSet::fromCidrs(texts)) ranges_ = std::move(built).value();
}

const LocalNetworks& LocalNetworks::shared() {
  // The instance is never deleted, so it stays usable by code that still runs while static objects
  // are destroyed at exit.
  static const LocalNetworks* const instance = new LocalNetworks();
  return *instance;
}

// ---------------------------------------------------------------- HostName

namespace {

bool isAscii(std::string_view s) {
  // The bytes must be read as unsigned: where char is signed, those from 0x80 up would be negative
  // and pass as ASCII.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Unlike std::tolower, this does not depend on the locale.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

utf8proc_int32_t lowerCodepoint(utf8proc_int32_t c, void*) { return utf8proc_tolower(c); }

// The one letter whose full lower case is not a single code point: capital I
// with dot above becomes "i" followed by a combining dot above. Every other
// letter's full lower case is its simple one once the text is composed.
constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";
constexpr std::string_view kSmallIWithDot = "i\xCC\x87";

// Unicode lower case of a text that is not plain ASCII, appended to out.
//
// Canonically equivalent spellings count as the same name: the result is
// composed (NFC), so "e" followed by a combining acute accent and the
// precomposed letter normalise to the same bytes in rules and in flows alike.
// Text that is not valid UTF-8 cannot be composed; its valid characters are
// lower-cased one by one and its stray bytes kept as they are.
void appendUnicodeLower(std::string_view in, std::string& out) {
  std::string expanded;
  // The expansion must come before the mapping, because lowerCodepoint can return only one code
  // point for each it is given.
  if (in.find(kCapitalIWithDot) != std::string_view::npos) {
    // Two bytes become three at each replacement, so one and a half times the input is always
    // enough.
    expanded.reserve(in.size() + in.size() / 2);
    for (std::size_t at = 0; at < in.size();) {
      // Comparing at every byte cannot match inside another character of valid UTF-8, since 0xC4
      // occurs there only as a lead byte.
      if (in.substr(at, kCapitalIWithDot.size()) == kCapitalIWithDot) {
        expanded += kSmallIWithDot;
        at += kCapitalIWithDot.size();
      } else {
        expanded += in[at++];
      }
    }
    in = expanded;
  }
  utf8proc_uint8_t* mapped = nullptr;
  // utf8proc lower-cases each code point through the callback before it composes the result. It
  // allocates mapped, which has to be released with free, and returns a negative number when the
  // text is not valid UTF-8.
  utf8proc_ssize_t n = utf8proc_map_custom(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                                           static_cast<utf8proc_ssize_t>(in.size()), &mapped,
                                           static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE),
                                           lowerCodepoint, nullptr);
  if (n >= 0) {
    out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    std::free(mapped);
    return;
  }
  std::free(mapped);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
    if (len <= 0) {
      // Stepping one byte past a bad one keeps the loop moving and lets decoding resume at the
      // next valid character.
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t enc[4];
    utf8proc_ssize_t encLen = utf8proc_encode_char(utf8proc_tolower(cp), enc);
    out.append(reinterpret_cast<const char*>(enc), static_cast<std::size_t>(encLen));
    p += len;
    left -= static_cast<std::size_t>(len);
  }
}

// Trailing dots, then one leading "*.", then leading dots.
std::string_view trimName(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // The trailing dots are already gone, so "*." arrives here as "*" and stays that way. Only one
  // wildcard is removed: "*.*.example.com" becomes "*.example.com".
  if (s.size() >= 2 && s[0] == '*' && s[1] == '.') s.remove_prefix(2);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

// A normalised name, kept in a stack buffer when the input is plain ASCII
// and short, so the common judgement path allocates nothing.
class NormalizedName {
 public:
  explicit NormalizedName(std::string_view in) {
    std::string_view lowered;
    if (in.size() <= inline_.size() && isAscii(in)) {
      for (std::size_t i = 0; i < in.size(); ++i) inline_[i] = asciiLower(in[i]);
      lowered = std::string_view(inline_.data(), in.size());
    } else if (isAscii(in)) {
      spill_.resize(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) spill_[i] = asciiLower(in[i]);
      lowered = spill_;
    } else {
      appendUnicodeLower(in, spill_);
      lowered = spill_;
    }
    // Trimming only narrows the view, so "*.Example.COM." yields "example.com" without moving any
    // bytes.
    view_ = trimName(lowered);
  }
  // view_ points into this object's own buffers, so a copy would be left viewing the buffers of
  // its source.
  NormalizedName(const NormalizedName&) = delete;
  NormalizedName& operator=(const NormalizedName&) = delete;

  std::string_view view() const { return view_; }

 private:
  // Left uninitialised; only the bytes covered by the input are written and viewed.
  std::array<char, 256> inline_;
  std::string spill_;
  std::string_view view_;
};

// Knows nothing of label boundaries: callers either include the dot in the suffix or check for it
// themselves.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Entries are compared byte for byte with normalised names, so they must be in lower case with no
// leading or trailing dot.
const std::array<std::string_view, 8>& HostName::conventionalLocalSuffixes() {
  // The last is the name a widespread maker of home routers gives the
  // networks behind them.
  static constexpr std::array<std::string_view, 8> kSuffixes = {
      "local", "localhost", "home.arpa", "lan", "internal", "localdomain", "home", "fritz.box",
  };
  return kSuffixes;
}

// The copy is needed because the temporary that owns the viewed bytes ends with this statement.
std::string HostName::normalize(std::string_view name) { return std::string(NormalizedName(name).view()); }

SuffixList HostName::suffixes(std::string_view name) {
  SuffixList list;
  NormalizedName normalized(name);
  std::string_view n = normalized.view();
  // The limit also keeps every offset within the single byte that offsets_ has for it.
  if (n.empty() || n.size() > SuffixList::maxNameBytes) return list;

  std::memcpy(list.name_.data(), n.data(), n.size());
  list.length_ = static_cast<std::uint16_t>(n.size());
  list.offsets_[0] = 0;
  list.count_ = 1;
  // For "a.b.com" the offsets are 0, 2 and 4, giving "a.b.com", "b.com" and "com". Past 128
  // entries the shortest suffixes are left out.
  for (std::size_t i = 0; i + 1 < n.size() && list.count_ < SuffixList::maxEntries; ++i) {
    if (n[i] == '.') list.offsets_[list.count_++] = static_cast<std::uint8_t>(i + 1);
  }
  return list;
}

bool HostName::isLocalName(std::string_view name) {
  NormalizedName normalized(name);
  return isLocalNormalizedName(normalized.view());
}

bool HostName::isLocalNormalizedName(std::string_view n) {
  // A bare "local" is not accepted here; only the test by convention takes it, as a name without
  // dots.
  return n == "localhost" || endsWith(n, ".localhost") || endsWith(n, ".local");
}

bool HostName::isLocalByConvention(std::string_view name) {
  NormalizedName normalized(name);
  return isLocalByConventionNormalized(normalized.view());
}

bool HostName::isLocalByConventionNormalized(std::string_view n) {
  if (n.empty()) return false;
  // A name without dots, such as "nas", counts as local whatever it is. The colon test keeps out
  // IPv6 texts such as "::1", which have no dot either.
  if (n.find('.') == std::string_view::npos) return n.find(':') == std::string_view::npos;
  for (std::string_view suffix : conventionalLocalSuffixes()) {
    if (n == suffix) return true;
    // The dot before the suffix must be there, so "nas.home" matches "home" but "nas.myhome" does
    // not. The size test keeps the index in range.
    if (n.size() > suffix.size() && endsWith(n, suffix) && n[n.size() - suffix.size() - 1] == '.') return true;
  }
  return false;
}

// --------------------------------------------------------------- SuffixSet

SuffixSet::SuffixSet(const std::vector<std::string>& names)
    : SuffixSet(std::vector<std::string_view>(names.begin(), names.end())) {}

SuffixSet::SuffixSet(std::span<const std::string_view> names) {
  std::size_t bytes = 0;
  for (std::string_view name : names) bytes += name.size();
  names_ = TextSet(names.size(), bytes);
  for (std::string_view name : names) {
    NormalizedName normalized(name);
    // A name made only of dots normalises to nothing and is skipped.
    if (!normalized.view().empty()) names_.insert(normalized.view());
  }
}

StringSet SuffixSet::names() const {
  StringSet out;
  out.reserve(names_.size());
  names_.forEach([&](std::string_view name) { out.emplace(name); });
  return out;
}

std::optional<std::string_view> SuffixSet::match(const SuffixList& suffixes) const {
  if (names_.empty()) return std::nullopt;
  for (std::string_view suffix : suffixes) {
    if (names_.contains(suffix)) return suffix;
  }
  return std::nullopt;
}

}  // namespace netfilter
