// Reading a snapshot: JSON bytes to a RuleSet, or the first refusal.
//
// JSON is read with simdjson's DOM parser, which validates the whole text
// (UTF-8 included) before anything is looked at. Two choices of ours:
// - A key that appears more than once in an object counts with its last
//   value, as JavaScript's JSON.parse has it.
// - simdjson refuses integer literals that no 64-bit integer holds; such a
//   literal is still a number, just not an integer by the snapshot's rule, so
//   a text that simdjson refuses for a number alone is read again through
//   nlohmann-json, which takes it as a 64-bit float, and its re-written form
//   is parsed. A number beyond the float range stays "not JSON" there too.
// Nesting deeper than simdjson's 1024 levels is refused as "not JSON"; no
// snapshot needs more than four.

#include <simdjson.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"

namespace netfilter {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
// A value as the snapshot's rules see it: absent when the key is missing or
// its value is null.
using Value = std::optional<element>;
// The texts of a string list, viewing the parsed document.
using Texts = std::vector<std::string_view>;

constexpr std::size_t maxStringBytes = 1024;
constexpr std::size_t maxIdBytes = 128;

SnapshotError bad(std::string text) { return SnapshotError::bad(std::move(text)); }

Value present(element value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

// The values under `keys` in `object`, each absent when missing or null; the
// last of repeated keys wins.
template <std::size_t N>
std::array<Value, N> fields(simdjson::dom::object object, const std::array<std::string_view, N>& keys) {
  std::array<Value, N> found{};
  for (simdjson::dom::key_value_pair field : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        found[i] = present(field.value);
        break;
      }
    }
  }
  return found;
}

// The integer rule: a JSON number that, as a 64-bit float, is finite, whole
// and below 1e15 in magnitude.
std::optional<std::int64_t> integer(const Value& value) {
  if (!value) return std::nullopt;
  constexpr std::int64_t bound = 1'000'000'000'000'000;
  switch (value->type()) {
    case element_type::INT64: {
      std::int64_t n = 0;
      if (value->get_int64().get(n)) return std::nullopt;
      if (n <= -bound || n >= bound) return std::nullopt;
      return n;
    }
    case element_type::UINT64: {
      std::uint64_t n = 0;
      if (value->get_uint64().get(n)) return std::nullopt;
      if (n >= static_cast<std::uint64_t>(bound)) return std::nullopt;
      return static_cast<std::int64_t>(n);
    }
    case element_type::DOUBLE: {
      double d = 0;
      if (value->get_double().get(d)) return std::nullopt;
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 1e15) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

// "on" is true for JSON true and for a number equal to 1.
bool isOn(const Value& value) {
  if (!value) return false;
  switch (value->type()) {
    case element_type::BOOL: return value->get_bool().value_unsafe();
    case element_type::INT64: return value->get_int64().value_unsafe() == 1;
    case element_type::UINT64: return value->get_uint64().value_unsafe() == 1;
    case element_type::DOUBLE: return value->get_double().value_unsafe() == 1.0;
    default: return false;
  }
}

// Copies of the texts of a list; none for an absent list.
std::vector<std::string> owned(const std::optional<Texts>& texts) {
  if (!texts) return {};
  return std::vector<std::string>(texts->begin(), texts->end());
}

class Reader {
 public:
  // The string-list rule: absent gives none and costs nothing; otherwise an
  // array whose length is charged to the budget before any element is
  // looked at, then strings of at most 1024 bytes.
  SnapshotResult<std::optional<Texts>> strings(const Value& value, std::string_view label) {
    if (!value) return std::optional<Texts>();
    simdjson::dom::array array;
    if (value->get_array().get(array)) return bad(std::string(label));
    budget_ -= static_cast<std::int64_t>(array.size());
    if (budget_ < 0) return bad("snapshot has too many entries");
    Texts out;
    out.reserve(array.size());
    for (element item : array) {
      std::string_view text;
      if (item.get_string().get(text) || text.size() > maxStringBytes) return bad(std::string(label));
      out.push_back(text);
    }
    return std::optional<Texts>(std::move(out));
  }

  // The app-object rule: absent gives none; an object gives a matcher of its
  // "paths" and "signingIds", even when it has neither.
  SnapshotResult<std::optional<AppMatcher>> appMatcher(const Value& value, std::string_view label) {
    if (!value) return std::optional<AppMatcher>();
    simdjson::dom::object object;
    if (value->get_object().get(object)) return bad(std::string(label));
    static constexpr std::array<std::string_view, 2> keys{"paths", "signingIds"};
    auto [paths, signingIds] = fields(object, keys);
    const std::string labelText(label);
    auto pathList = strings(paths, labelText + ".paths");
    if (!pathList) return pathList.error();
    auto signingIdList = strings(signingIds, labelText + ".signingIds");
    if (!signingIdList) return signingIdList.error();
    return std::optional<AppMatcher>(AppMatcher(owned(*pathList), owned(*signingIdList)));
  }

  SnapshotResult<Rule> rule(element value, std::size_t index, std::int64_t version) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return bad("rule " + std::to_string(index) + " not an object");
    static constexpr std::array<std::string_view, 6> keys{"id", "app", "hosts", "cidrs", "until", "allowUntil"};
    auto [idValue, appValue, hostsValue, cidrsValue, untilValue, allowUntilValue] = fields(object, keys);

    std::string_view id;
    if (!idValue || idValue->get_string().get(id) || id.empty() || id.size() > maxIdBytes) {
      return bad("rule " + std::to_string(index) + ": id");
    }
    const std::string prefix = "rule " + std::string(id) + ": ";
    Rule rule;
    rule.id = std::string(id);

    auto app = appMatcher(appValue, prefix + "app");
    if (!app) return app.error();
    auto hosts = strings(hostsValue, prefix + "hosts");
    if (!hosts) return hosts.error();
    auto cidrs = strings(cidrsValue, prefix + "cidrs");
    if (!cidrs) return cidrs.error();

    if (untilValue) {
      rule.until = integer(untilValue);
      if (!rule.until) return bad(prefix + "until");
    }
    if (allowUntilValue) {
      rule.allowUntil = integer(allowUntilValue);
      if (version != 2 || !rule.allowUntil) return bad(prefix + "allowUntil requires v2 and an integer expiry");
    }
    // Presence decides: an empty list or an empty app object names something.
    if (!*app && !*hosts && !*cidrs) return bad(prefix + "no app and no destination would block the whole Mac");
    if (*cidrs) {
      auto ranges = RangeSet::fromCidrs(**cidrs);
      if (!ranges) return bad(prefix + ranges.error().description());
      rule.cidrs = std::move(ranges).value();
    }
    if (*hosts) rule.hosts = SuffixSet(**hosts);
    rule.app = std::move(*app);
    return rule;
  }

  SnapshotResult<Quiet> quiet(const Value& value) {
    Quiet quiet;
    if (!value) return quiet;
    simdjson::dom::object object;
    if (value->get_object().get(object)) return bad("quiet not an object");
    static constexpr std::array<std::string_view, 4> keys{"on", "allow", "alwaysHosts", "alwaysSigningIds"};
    auto [on, allow, alwaysHosts, alwaysSigningIds] = fields(object, keys);

    quiet.on = isOn(on);
    if (allow) {
      simdjson::dom::array array;
      if (allow->get_array().get(array)) return bad("quiet.allow");
      for (element item : array) {
        auto matcher = appMatcher(present(item), "quiet.allow");
        if (!matcher) return matcher.error();
        if (*matcher && !(*matcher)->isEmpty()) quiet.allow.push_back(std::move(**matcher));
      }
    }
    auto hosts = strings(alwaysHosts, "quiet.alwaysHosts");
    if (!hosts) return hosts.error();
    if (*hosts) quiet.alwaysHosts = SuffixSet(**hosts);
    auto signingIds = strings(alwaysSigningIds, "quiet.alwaysSigningIds");
    if (!signingIds) return signingIds.error();
    if (*signingIds) {
      quiet.alwaysSigningIds.reserve((*signingIds)->size());
      for (std::string_view id : **signingIds) quiet.alwaysSigningIds.emplace(id);
    }
    return quiet;
  }

 private:
  std::int64_t budget_ = static_cast<std::int64_t>(RuleSet::maxEntries);
};

// Deepest nesting of arrays and objects in a JSON text, strings skipped.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Parses `bytes` into `parser`'s document; false when the text is not JSON.
// `rewritten` keeps the text of the second attempt alive.
bool readJson(simdjson::dom::parser& parser, std::string_view bytes, std::string& rewritten, element& root) {
  simdjson::error_code error = parser.parse(bytes.data(), bytes.size()).get(root);
  if (!error) return true;
  if (error != simdjson::NUMBER_ERROR) return false;
  // The other reader keeps no depth limit and writes recursively: refuse
  // what simdjson would refuse anyway before handing it over.
  if (nestingDepth(bytes) > simdjson::DEFAULT_MAX_DEPTH) return false;
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return false;
  try {
    rewritten = document.dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return !parser.parse(rewritten).get(root);
}

}  // namespace

SnapshotResult<std::shared_ptr<const RuleSet>> RuleSet::parse(std::string_view bytes) {
  if (bytes.size() > maxBytes) return bad("snapshot larger than " + std::to_string(maxBytes) + " bytes");

  // A parser of its own for each call: a megabyte of JSON needs some 14 MB
  // of parser buffers, not worth keeping between the rare snapshots, and
  // allocating them costs next to nothing next to the parse.
  simdjson::dom::parser parser;
  std::string rewritten;
  element root;
  if (!readJson(parser, bytes, rewritten, root)) return bad("not JSON");
  if (!root.is_object() && !root.is_array()) return bad("not JSON");
  simdjson::dom::object top;
  if (root.get_object().get(top)) return bad("not an object");

  static constexpr std::array<std::string_view, 4> keys{"v", "seq", "rules", "quiet"};
  auto [versionValue, seqValue, rulesValue, quietValue] = fields(top, keys);

  std::optional<std::int64_t> version = integer(versionValue);
  if (!version || (*version != 1 && *version != 2)) return bad("unknown version");
  const std::int64_t seq = integer(seqValue).value_or(0);

  simdjson::dom::array ruleArray;
  if (!rulesValue || rulesValue->get_array().get(ruleArray)) return bad("rules missing");
  if (ruleArray.size() > maxRules) return bad("too many rules");

  Reader reader;
  std::vector<Rule> rules;
  rules.reserve(ruleArray.size());
  std::size_t index = 0;
  for (element item : ruleArray) {
    auto rule = reader.rule(item, index++, *version);
    if (!rule) return rule.error();
    rules.push_back(std::move(rule).value());
  }

  auto quiet = reader.quiet(quietValue);
  if (!quiet) return quiet.error();

  return std::shared_ptr<const RuleSet>(
      std::make_shared<const RuleSet>(*version, seq, std::move(rules), std::move(quiet).value()));
}

}  // namespace netfilter
