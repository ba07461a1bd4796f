/*
 * Turns a JSON request line into a Request and a Response into a JSON reply line. A Reader walks
 * the line once with a single byte index and holds the error text; RequestDecoder drives it field
 * by field, while id_of_line drives it just to recover the id. Reading steps return false on
 * failure and their callers must return at once, because a later fail() would replace the text. In
 * the other direction encode_response builds the line, and reply_line turns to fallback_line when
 * a text in the response is not valid UTF-8.
 */
#include "request_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>
#include <vector>

#include "utf8_text.h"

namespace voicellm {

namespace {

constexpr int kEnd = -1;  // what peeking past the end of the line gives

// Syntax error texts of the reader.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
// Also used when the line ends inside a literal or a number, or right after a comma.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
// Reported only under rules with a nonzero max_depth.
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Keys of the request object, in field order; missing fields are reported in
// this order.
constexpr std::array<std::string_view, 7> kFields = {"id",        "model",       "system", "user",
                                                     "maxTokens", "temperature", "seed"};

// The deepest nesting that id_of_line accepts.
constexpr size_t kIdLineMaxDepth = 127;

// Takes an int so that the result of peek_ws, kEnd included, can be tested directly.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hexadecimal digit; both letter cases are accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 gives 0xC3
// and 0x80 | 0x29 gives 0xA9. Callers must not pass a surrogate, which has no valid UTF-8 form;
// parse_unicode_escape sorts those out first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Nearest 32-bit float, with magnitudes beyond its range becoming infinite
// (a plain cast of such a double is undefined).
float to_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  const double a = std::fabs(d);
  const float sign = std::signbit(d) ? -1.0f : 1.0f;
  // A value exactly halfway also becomes infinite, as round-to-even would have it.
  if (a >= kOverflow) return sign * std::numeric_limits<float>::infinity();
  // Still nearer to the largest float than to 2^128, so it is rounded down by hand instead of
  // cast.
  if (a > std::numeric_limits<float>::max()) return sign * std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

// True when the JSON number `text` (valid syntax) has a magnitude of at least
// 10, judged from its first significant digit and its exponent. Used only to
// tell overflow from underflow once the conversion has said "out of range".
bool number_is_large(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  long long position = 0;  // decimal exponent of the first significant digit, sans 'e'
  bool found = false;
  size_t int_digits = 0;
  const size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  int_digits = i - int_start;
  for (size_t k = int_start; k < int_start + int_digits; ++k) {
    if (text[k] != '0') {
      // In "1234e5" the 1 is followed by three integer digits, so the position is 3, and with the
      // exponent 5 the sum is 8.
      position = static_cast<long long>(int_start + int_digits - k) - 1;
      found = true;
      break;
    }
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t frac_start = i;
    while (i < text.size() && is_digit(text[i])) {
      if (!found && text[i] != '0') {
        // In "0.001" the 1 is the third fraction digit, so the position is -2 - 1 = -3.
        position = -static_cast<long long>(i - frac_start) - 1;
        found = true;
      }
      ++i;
    }
  }
  // Nothing but zeros: the value is zero whatever the exponent says.
  if (!found) return false;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    // Reading text[i] without a bounds check relies on the valid syntax promised above: a sign or
    // digit follows the "e".
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Further digits are ignored once the exponent reaches a thousand million, so it stays below
      // 10^10 and cannot overflow however long the text is.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

// A number as the reader classifies it: integers without fraction or exponent
// within the 64-bit ranges stay integers, everything else (-0 included) is a
// double.
struct Number {
  // Tells which of the three members below holds the value; the others keep their defaults.
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

// How values that are only checked are checked.
struct SkipRules {
  bool validate_surrogates;  // unpaired surrogate escapes are errors
  bool check_range;          // numbers too large for a double are errors
  size_t max_depth;          // 0: no limit on nesting
};

// One pass over a line. Every failing step records the first error (text and
// column) and returns false; nothing is read after that.
class Reader {
 public:
  // Keeps a view, not a copy, so the line must outlive the reader.
  explicit Reader(std::string_view line) : s_(line) {}

  const std::string& error() const { return error_; }
  size_t index() const { return i_; }

  // Skips JSON white space and gives the next byte without taking it.
  int peek_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would be -1 and look
      // like kEnd.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return kEnd;
  }

  // Has no bounds check: call it only after peek_ws has returned a byte, or the index passes the
  // end of the line.
  void eat() { ++i_; }

  // An error at the byte being looked at: its 1-based column, or the line's
  // length at the end of the line.
  bool fail_peek(std::string_view text) { return fail(text, std::min(s_.size(), i_ + 1)); }
  // An error after the bytes read so far.
  bool fail_here(std::string_view text) { return fail(text, i_); }

  // Returns false so that callers can write "return fail(...)". Columns count bytes, not
  // characters, and the line number is fixed because a request is one line.
  bool fail(std::string_view text, size_t column) {
    error_ = std::string(text) + " at line 1 column " + std::to_string(column);
    return false;
  }

  // Reads the rest of a literal whose first letter has been taken.
  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      // A cut-off literal and a wrong letter give different errors: "nul" ends too early, while
      // "nulx" is an unexpected identifier at column 4.
      if (i_ == s_.size()) return fail_here(kEofValue);
      if (s_[i_++] != expected) return fail_here(kExpectedIdent);
    }
    return true;
  }

  // Reads a number starting at the current byte ('-' or a digit). With
  // `check_range`, a magnitude too large for a double is an error; without it
  // (values that are only checked for syntax) `out` may be left inexact.
  bool parse_number(Number& out, bool check_range) {
    const size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == s_.size()) return fail_here(kEofValue);
    const char first = s_[i_++];
    uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      // JSON allows no leading zeros, so "01" fails at column 2.
      if (i_ < s_.size() && is_digit(s_[i_])) return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<uint64_t>(first - '0');
      while (i_ < s_.size() && is_digit(s_[i_])) {
        const uint64_t digit = static_cast<uint64_t>(s_[i_] - '0');
        // Checks before multiplying whether significand * 10 + digit still fits.
        // 18446744073709551615 passes; with a last digit of 6 the limit falls to
        // 1844674407370955160, below the significand, so it overflows.
        if (!overflow && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        // Digits are still consumed after an overflow; the number is then converted from its text
        // as a double.
        ++i_;
      }
    } else {
      return fail_here(kInvalidNumber);
    }
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      const size_t digits = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      // At least one digit must follow the point: "1." at the end of the line is an early end,
      // "1.x" an invalid number.
      if (i_ == digits) return fail_peek(i_ == s_.size() ? kEofValue : kInvalidNumber);
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ == s_.size()) return fail_here(kEofValue);
      if (!is_digit(s_[i_++])) return fail_here(kInvalidNumber);
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (!is_float) {
      if (!negative) {
        out.kind = Number::kUnsigned;
        out.u = significand;
        return true;
      }
      // 2^63 itself is allowed because it is the magnitude of the lowest int64_t. Zero is left
      // out, so "-0" becomes a double and keeps its sign.
      if (significand != 0 && significand <= (uint64_t{1} << 63)) {
        out.kind = Number::kSigned;
        // Unsigned subtraction wraps to the two's complement pattern, which also works for 2^63,
        // where negating an int64_t would overflow.
        out.i = static_cast<int64_t>(0 - significand);
        return true;
      }
    }
    out.kind = Number::kFloat;
    if (!check_range) return true;
    const std::string_view text = s_.substr(start, i_ - start);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.f);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports the same code for too large and too small. 1e400 is refused, while
      // 1e-400 becomes a zero with the number's sign.
      if (number_is_large(text)) return fail_here(kNumberOutOfRange);
      out.f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return fail_here(kInvalidNumber);  // the grammar above admits nothing else
    }
    return true;
  }

  // Reads a string whose opening quote has been taken, through its closing
  // quote. With `out`, the decoded text is appended to it. With `validate`,
  // unpaired surrogate escapes are errors.
  bool parse_string(std::string* out, bool validate) {
    // Each turn copies a run of plain bytes in one go, then deals with the byte that stopped it:
    // the closing quote, an escape or a control character.
    for (;;) {
      const size_t run = i_;
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        // Bytes from 0x80 up count as plain text and are passed on unchanged; UTF-8 is not checked
        // here.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (out) out->append(s_.data() + run, i_ - run);
      if (i_ == s_.size()) return fail_here(kEofString);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') {
        // Taken before failing, so that the column is that of the control character itself.
        ++i_;
        return fail_here(kControlCharacter);
      }
      ++i_;
      if (!parse_escape(out, validate)) return false;
    }
  }

  // Reads a value that is only checked: syntax, and the extra rules of
  // `rules`. `depth` is the nesting level of the container holding it.
  bool skip_value(const SkipRules& rules, size_t depth) {
    // This stack replaces recursion, so nesting uses heap memory rather than call stack. That
    // matters where max_depth is 0 and the line alone decides the depth.
    std::vector<char> open;  // the brackets of the containers we are inside
    for (;;) {
      // A value is expected here.
      int c = peek_ws();
      switch (c) {
        case kEnd:
          return fail_peek(kEofValue);
        case 'n':
          eat();
          if (!parse_ident("ull")) return false;
          break;
        case 't':
          eat();
          if (!parse_ident("rue")) return false;
          break;
        case 'f':
          eat();
          if (!parse_ident("alse")) return false;
          break;
        case '"':
          eat();
          if (!parse_string(nullptr, rules.validate_surrogates)) return false;
          break;
        case '[':
        case '{': {
          // Counts the container about to open. With depth 1 and a limit of 127, a value may nest
          // 126 containers; the next gives 1 + 126 + 1 = 128 and fails.
          if (rules.max_depth != 0 && depth + open.size() + 1 > rules.max_depth) {
            return fail_peek(kRecursionLimit);
          }
          eat();
          open.push_back(static_cast<char>(c));
          const int next = peek_ws();
          // An empty container is already a complete value, so it goes on to the closing loop
          // below instead of waiting for an element.
          if (next == (c == '[' ? ']' : '}')) {
            eat();
            open.pop_back();
          } else if (next == kEnd) {
            return fail_peek(c == '[' ? kEofList : kEofObject);
          } else if (c == '{') {
            // In an object the key and colon are read here, so the next turn of the outer loop
            // always starts at a value.
            if (!parse_member_key(rules)) return false;
            continue;
          } else {
            continue;
          }
          break;
        }
        default:
          if (c == '-' || is_digit(c)) {
            Number ignored;
            if (!parse_number(ignored, rules.check_range)) return false;
            break;
          }
          // Also reached by a stray closing bracket or comma where a value should be.
          return fail_peek(kExpectedValue);
      }
      // A value is complete: close what ends here, or move to the next element.
      for (;;) {
        // The outermost value has ended. The bytes after it, white space included, are left to the
        // caller.
        if (open.empty()) return true;
        const char bracket = open.back();
        const char closing = bracket == '[' ? ']' : '}';
        c = peek_ws();
        if (c == closing) {
          eat();
          open.pop_back();
          // The container just closed is itself a complete value, so its parent is examined next:
          // in "[[1]]" this runs twice.
          continue;
        }
        if (c == ',') {
          eat();
          const int next = peek_ws();
          // Either closing bracket counts, so "[1,}" is also reported as a trailing comma.
          if (next == ']' || next == '}') return fail_peek(kTrailingComma);
          if (bracket == '{') {
            // Tested here because parse_member_key would report the end of the line as an
            // unfinished object instead.
            if (next == kEnd) return fail_peek(kEofValue);
            if (!parse_member_key(rules)) return false;
          }
          // Leaves only the inner loop; the outer one then reads the next element or member value.
          break;
        }
        if (c == kEnd) return fail_peek(bracket == '[' ? kEofList : kEofObject);
        return fail_peek(bracket == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      }
    }
  }

  // Reads `"key" :` inside an object, at the byte where the key must start.
  bool parse_member_key(const SkipRules& rules) {
    const int c = peek_ws();
    if (c == kEnd) return fail_peek(kEofObject);
    if (c != '"') return fail_peek(kKeyMustBeString);
    eat();
    if (!parse_string(nullptr, rules.validate_surrogates)) return false;
    // Leaves the index just after the colon, where the caller reads the value.
    return parse_colon();
  }

  // Accepts white space before the colon. The end of the line is reported as an unfinished object,
  // since a colon is read only after a member key.
  bool parse_colon() {
    const int c = peek_ws();
    if (c == ':') {
      eat();
      return true;
    }
    return fail_peek(c == kEnd ? kEofObject : kExpectedColon);
  }

 private:
  // Reads four hexadecimal digits of a "\u" escape.
  bool parse_hex4(uint32_t& value) {
    // The index never exceeds the size here, so the unsigned subtraction cannot wrap.
    if (s_.size() - i_ < 4) {
      // Moves to the end so that the reported column is the length of the line.
      i_ = s_.size();
      return fail_here(kEofString);
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + k]);
      if (h < 0) {
        // The whole group is counted as read, so the column is that of its fourth digit whichever
        // digit was wrong.
        i_ += 4;
        return fail_here(kInvalidEscape);
      }
      // Each digit shifts the value by four bits: "00e9" gives 0, 0, 14 and then 14 * 16 + 9 =
      // 233.
      value = value * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }

  // Reads an escape whose backslash has been taken.
  bool parse_escape(std::string* out, bool validate) {
    if (i_ == s_.size()) return fail_here(kEofString);
    // Taken before it is judged, so an unknown escape is reported at its own column.
    const char c = s_[i_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return parse_unicode_escape(out, validate);
      default: return fail_here(kInvalidEscape);
    }
    if (out) out->push_back(plain);
    return true;
  }

  // Reads the digits of a "\u" escape and, for a leading surrogate, the
  // escape of its trailing half.
  bool parse_unicode_escape(std::string* out, bool validate) {
    uint32_t n = 0;
    if (!parse_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) {
      if (validate) return fail_here(kLoneLeadingSurrogate);
      return true;  // only checked values get here, and they keep no text
    }
    // Outside the surrogate range one escape is a whole character.
    if (n < 0xD800 || n > 0xDBFF) {
      if (out) append_utf8(*out, n);
      return true;
    }
    // A leading surrogate: a "\u" escape of a trailing one must follow.
    if (i_ == s_.size()) return fail_here(kEofString);
    if (s_[i_] != '\\') {
      // The byte is not taken: it is ordinary text, or the closing quote, for parse_string to
      // handle.
      if (!validate) return true;
      // Counts the offending byte, so that the column points at it.
      ++i_;
      return fail_here(kUnexpectedEndOfHexEscape);
    }
    ++i_;
    if (i_ == s_.size()) return fail_here(kEofString);
    if (s_[i_] != 'u') {
      // The backslash is already taken, as parse_escape expects. The call goes no deeper, because
      // the next letter is not "u".
      if (!validate) return parse_escape(out, validate);
      ++i_;
      return fail_here(kUnexpectedEndOfHexEscape);
    }
    ++i_;
    uint32_t n2 = 0;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      if (validate) return fail_here(kLoneLeadingSurrogate);
      // Unchecked text: the second escape may itself start a pair.
      if (n2 >= 0xD800 && n2 <= 0xDBFF) return parse_trailing_after_leading();
      return true;
    }
    // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (out) append_utf8(*out, 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00));
    return true;
  }

  // Unchecked strings only: after a leading surrogate, whatever escape comes
  // next is read like any other, without recursion.
  bool parse_trailing_after_leading() {
    for (;;) {
      if (i_ == s_.size()) return fail_here(kEofString);
      // No further escape, so the byte is left to parse_string.
      if (s_[i_] != '\\') return true;
      ++i_;
      if (i_ == s_.size()) return fail_here(kEofString);
      // A simple escape cannot start a pair, so it ends the chain.
      if (s_[i_] != 'u') return parse_escape(nullptr, false);
      ++i_;
      uint32_t n = 0;
      if (!parse_hex4(n)) return false;
      // Only another leading surrogate goes round again, so a long row of them costs turns of the
      // loop and not stack.
      if (n < 0xD800 || n > 0xDBFF) return true;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

// How a value that is not what a field wants is described in errors.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::kSigned: return "integer `" + std::to_string(n.i) + "`";
    case Number::kFloat: break;
  }
  // format_float always shows a point or an exponent, so 5.0 is not mistaken for the integer 5 in
  // the message.
  return "floating point `" + format_float(n.f) + "`";
}

// Quotes decoded text for an error message. The escapes are not JSON's: NUL becomes \0 and other
// control characters use braces.
std::string describe_string(std::string_view text) {
  std::string d = "string \"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': d += "\\\""; break;
      case '\\': d += "\\\\"; break;
      case '\t': d += "\\t"; break;
      case '\r': d += "\\r"; break;
      case '\n': d += "\\n"; break;
      case 0: d += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          d += "\\u{";
          if (c >= 0x10) d += kHex[c >> 4];
          d += kHex[c & 0xF];
          d += '}';
        } else {
          d += ch;
        }
    }
  }
  d += '"';
  return d;
}

// Decodes request lines into a Request, field by field.
class RequestDecoder {
 public:
  explicit RequestDecoder(std::string_view line) : r_(line) {}

  // To be called once, since it moves the request out. After a failure only the error is handed
  // on, never the fields read so far.
  DecodeResult run() {
    DecodeResult result;
    if (decode()) {
      result.request = std::move(request_);
    } else {
      result.error = r_.error();
    }
    return result;
  }

 private:
  bool decode() {
    const int c = r_.peek_ws();
    if (c == kEnd) return r_.fail_peek(kEofValue);
    if (c == '{') {
      if (!decode_object()) return false;
    } else if (c == '[') {
      if (!decode_array()) return false;
    } else {
      // Only an object or an array can be a request; another value is read just far enough to name
      // it in the error.
      return invalid_type_at_peek(request_expecting());
    }
    // White space may follow the request, but nothing else.
    if (r_.peek_ws() != kEnd) return r_.fail_peek(kTrailingCharacters);
    return true;
  }

  // Reads the object form, where fields may come in any order. Known keys go to decode_field, and
  // values under unknown keys are checked for syntax and dropped.
  bool decode_object() {
    r_.eat();
    std::array<bool, kFields.size()> seen{};
    std::string key;
    // Unknown values are held to syntax alone: unpaired surrogates, huge numbers and deep nesting
    // pass. The keys themselves are still fully checked below.
    const SkipRules unknown_values{false, false, 0};
    // `first` tells whether a comma is due. A comma before the first member falls through to the
    // key check and is reported as a key that is not a string.
    for (bool first = true;; first = false) {
      int c = r_.peek_ws();
      if (c == '}') break;
      if (c == ',' && !first) {
        r_.eat();
        c = r_.peek_ws();
        if (c == '}') return r_.fail_peek(kTrailingComma);
        if (c == kEnd) return r_.fail_peek(kEofValue);
      } else if (c == kEnd) {
        return r_.fail_peek(kEofObject);
      } else if (!first) {
        return r_.fail_peek(kExpectedObjectCommaOrEnd);
      }
      if (c != '"') return r_.fail_peek(kKeyMustBeString);
      r_.eat();
      key.clear();
      if (!r_.parse_string(&key, true)) return false;
      size_t field = kFields.size();
      for (size_t k = 0; k < kFields.size(); ++k) {
        if (key == kFields[k]) field = k;
      }
      // Only known fields are refused when repeated; an unknown key may occur many times.
      if (field < kFields.size() && seen[field]) {
        // Blanks after the repeated key are taken first, so they count in the column.
        r_.peek_ws();
        return r_.fail_here("duplicate field `" + key + "`");
      }
      if (!r_.parse_colon()) return false;
      if (field < kFields.size()) {
        if (!decode_field(field)) return false;
        seen[field] = true;
      } else if (!r_.skip_value(unknown_values, 1)) {
        return false;
      }
    }
    // The closing brace is taken before the check below, so a missing field is reported at the
    // brace's column.
    r_.eat();
    for (size_t k = 0; k < kFields.size(); ++k) {
      // Only the first absent field is named: {"id":1} gives "missing field `model`".
      if (!seen[k]) return r_.fail_here("missing field `" + std::string(kFields[k]) + "`");
    }
    return true;
  }

  // Reads the array form, where position selects the field: the k-th element is decoded as
  // kFields[k], and exactly as many elements as fields are required.
  bool decode_array() {
    r_.eat();
    for (size_t k = 0; k < kFields.size(); ++k) {
      int c = r_.peek_ws();
      if (c == ']') {
        r_.eat();
        // `k` is the number of elements read so far, so an array closed after the second one
        // reports "invalid length 2".
        return r_.fail_here("invalid length " + std::to_string(k) + ", expected " +
                            std::string(request_expecting()) + " with 7 elements");
      }
      if (c == kEnd) return r_.fail_peek(kEofList);
      if (k > 0) {
        if (c != ',') return r_.fail_peek(kExpectedListCommaOrEnd);
        r_.eat();
        c = r_.peek_ws();
        if (c == ']') return r_.fail_peek(kTrailingComma);
        if (c == kEnd) return r_.fail_peek(kEofValue);
      }
      if (!decode_field(k)) return false;
    }
    const int c = r_.peek_ws();
    if (c == ']') {
      r_.eat();
      return true;
    }
    if (c == kEnd) return r_.fail_peek(kEofList);
    if (c == ',') {
      r_.eat();
      // The comma is taken to tell a trailing comma from an eighth element, which is reported as
      // trailing characters.
      if (r_.peek_ws() == ']') return r_.fail_peek(kTrailingComma);
    }
    return r_.fail_peek(kTrailingCharacters);
  }

  // The case numbers are positions in kFields and must change together with it; the default stands
  // for the last one, "seed".
  bool decode_field(size_t field) {
    switch (field) {
      case 0: return decode_unsigned(request_.id, std::numeric_limits<uint64_t>::max(), "u64");
      case 1: return decode_string(request_.model);
      case 2: return decode_string(request_.system);
      case 3: return decode_string(request_.user);
      case 4: return decode_u32(request_.maxTokens);
      case 5: return decode_f32(request_.temperature);
      default: return decode_u32(request_.seed);
    }
  }

  bool decode_u32(uint32_t& out) {
    // Read at 64 bits first, so that 4294967296 is reported as an invalid value with its full
    // digits instead of being cut to 32 bits.
    uint64_t v = 0;
    if (!decode_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32")) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

  bool decode_unsigned(uint64_t& out, uint64_t max, std::string_view expected) {
    const int c = r_.peek_ws();
    if (c == kEnd) return r_.fail_peek(kEofValue);
    if (c != '-' && !is_digit(c)) return invalid_type_at_peek(expected);
    Number n;
    if (!r_.parse_number(n, true)) return false;
    // A fraction or exponent makes the type wrong even for a whole value, so 5.0 and 5e0 are
    // refused. An integer beyond 64 bits also ends here, because the reader made it a double.
    if (n.kind == Number::kFloat) return invalid("invalid type: ", describe_number(n), expected);
    // The type is right but the value is not: a negative integer, or one above the field's
    // maximum.
    if (n.kind == Number::kSigned || n.u > max) return invalid("invalid value: ", describe_number(n), expected);
    out = n.u;
    return true;
  }

  bool decode_f32(float& out) {
    const int c = r_.peek_ws();
    if (c == kEnd) return r_.fail_peek(kEofValue);
    if (c != '-' && !is_digit(c)) return invalid_type_at_peek("f32");
    Number n;
    // The range check is that of a double: 1e400 is an error, while 1e300 passes and to_f32 makes
    // it infinite.
    if (!r_.parse_number(n, true)) return false;
    switch (n.kind) {
      case Number::kUnsigned: out = static_cast<float>(n.u); break;
      case Number::kSigned: out = static_cast<float>(n.i); break;
      case Number::kFloat: out = to_f32(n.f); break;
    }
    return true;
  }

  bool decode_string(std::string& out) {
    const int c = r_.peek_ws();
    if (c == kEnd) return r_.fail_peek(kEofValue);
    if (c != '"') return invalid_type_at_peek("a string");
    r_.eat();
    // parse_string appends, so `out` must start empty. That holds because no field is decoded
    // twice.
    return r_.parse_string(&out, true);
  }

  // The value at the current byte is of the wrong kind: read it to describe
  // it (an array or object is not read) and report it.
  bool invalid_type_at_peek(std::string_view expected) {
    const int c = r_.peek_ws();
    std::string found;
    switch (c) {
      case 'n':
        r_.eat();
        // A misspelt literal is reported as a syntax error, ahead of the wrong type.
        if (!r_.parse_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        r_.eat();
        if (!r_.parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        r_.eat();
        if (!r_.parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        r_.eat();
        std::string text;
        if (!r_.parse_string(&text, true)) return false;
        found = describe_string(text);
        break;
      }
      // Nothing of a container is taken, so the error's column is that of the byte before the
      // bracket.
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (!r_.parse_number(n, true)) return false;
          found = describe_number(n);
          break;
        }
        return r_.fail_peek(kExpectedValue);
    }
    return invalid("invalid type: ", found, expected);
  }

  // Puts the message together, for example "invalid type: null, expected a string", at the column
  // of the last byte read.
  bool invalid(std::string_view what, const std::string& found, std::string_view expected) {
    return r_.fail_here(std::string(what) + found + ", expected " + std::string(expected));
  }

  Reader r_;
  Request request_;
};

// Appends `text` as a quoted JSON string. Stretches that need no escape are copied whole; `run`
// marks where the current one starts. The caller must have checked the UTF-8, since bytes from
// 0x80 up are copied as they are.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    // The next stretch starts after the escaped byte, which must not be copied as well.
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies what follows the last escape, or the whole text when there was none.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_time(std::string& out, double ms) {
  if (std::isfinite(ms)) {
    out += format_float(ms);
  } else {
    // JSON has no way to write an infinity or NaN.
    out += "null";
  }
}

}  // namespace

DecodeResult decode_request(std::string_view line) { return RequestDecoder(line).run(); }

// Recovers the id from a line, or gives 0 when there is none to be had. The whole line must be a
// well-formed object: an error anywhere, even after the id, gives 0. Other fields may be missing
// or of the wrong type.
uint64_t id_of_line(std::string_view line) {
  Reader r(line);
  const SkipRules rules{true, true, kIdLineMaxDepth};
  if (r.peek_ws() != '{') return 0;
  r.eat();
  uint64_t id = 0;
  std::string key;
  for (bool first = true;; first = false) {
    int c = r.peek_ws();
    if (c == '}') break;
    if (c == ',' && !first) {
      r.eat();
      c = r.peek_ws();
    } else if (!first) {
      return 0;
    }
    // Also ends the read after a trailing comma, where a closing brace stands in place of a key.
    if (c != '"') return 0;
    r.eat();
    key.clear();
    if (!r.parse_string(&key, true) || !r.parse_colon()) return 0;
    if (key != "id") {
      // The depth is 1 because the request object itself is the first level.
      if (!r.skip_value(rules, 1)) return 0;
      continue;
    }
    c = r.peek_ws();
    if (is_digit(c)) {
      Number n;
      if (!r.parse_number(n, true)) return 0;
      // A repeated "id" is accepted here and the last one counts, so a later 1.5 resets an earlier
      // 7 to 0.
      id = n.kind == Number::kUnsigned ? n.u : 0;
    } else {
      // Negative numbers and other kinds of value are still checked, so that a syntax error in
      // them is found.
      if (!r.skip_value(rules, 1)) return 0;
      id = 0;
    }
  }
  r.eat();
  if (r.peek_ws() != kEnd) return 0;
  return id;
}

// Writes the shortest digits that read back as the same double, in plain form for decimal
// exponents from -5 to 15 and with an exponent otherwise. Requires a finite value, because the
// code below looks for the "e" that the text of an infinity or NaN lacks.
std::string format_float(double value) {
  // Handled first, which also keeps the sign of a negative zero.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in the form "[-]d[.ddd]e[+-]x".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    ++i;
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e_pos; ++k) {
    // Gathers the significant digits without the point: "1.5e+03" gives "15".
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // For 1.5e-03 two zeros go before "15", giving 0.0015.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (n > exponent + 1) {
      // The point falls among the digits: 1.2345e+02 is split after three of them, giving 123.45.
      out.append(digits, 0, static_cast<size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exponent + 1));
    } else {
      out += digits;
      // The digits end before the units place, so zeros fill the gap: 1.5e+03 needs 4 - 2 = 2 and
      // gives 1500.0.
      out.append(static_cast<size_t>(exponent + 1 - n), '0');
      out += ".0";
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // Written without padding: 1e16 gives "1e+16" and 1.5e-7 gives "1.5e-7".
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

// Sets either `line` or `error` in the result. Both texts are checked before anything is written,
// because append_json_string copies bytes without looking at their encoding.
EncodeResult encode_response(const Response& response) {
  EncodeResult result;
  if (const size_t bad = first_invalid_utf8(response.text); bad != std::string_view::npos) {
    result.error = "text is not valid UTF-8 at byte " + std::to_string(bad);
    return result;
  }
  if (response.error) {
    if (const size_t bad = first_invalid_utf8(*response.error); bad != std::string_view::npos) {
      result.error = "error is not valid UTF-8 at byte " + std::to_string(bad);
      return result;
    }
  }
  std::string line;
  // Only a guess that spares reallocations; escapes may make the line longer.
  line.reserve(128 + response.text.size() + (response.error ? response.error->size() : 0));
  line += "{\"id\":";
  line += std::to_string(response.id);
  line += ",\"text\":";
  append_json_string(line, response.text);
  line += ",\"error\":";
  if (response.error) {
    append_json_string(line, *response.error);
  } else {
    // The key is written even without an error, so the reply has the same fields either way.
    line += "null";
  }
  line += ",\"loadMs\":";
  append_time(line, response.loadMs);
  line += ",\"promptMs\":";
  append_time(line, response.promptMs);
  line += ",\"genMs\":";
  append_time(line, response.genMs);
  line += ",\"promptTokens\":";
  line += std::to_string(response.promptTokens);
  line += ",\"genTokens\":";
  line += std::to_string(response.genTokens);
  line += '}';
  result.line = std::move(line);
  return result;
}

std::string fallback_line(uint64_t id, std::string_view message) {
  std::string line = "{\"id\":" + std::to_string(id) + ",\"text\":\"\",\"error\":\"could not encode the response: ";
  // Replacing quotes and backslashes is enough for the messages of encode_response, which are
  // plain ASCII words and a byte number. Other control characters would pass through unescaped.
  for (const char c : message) line.push_back(c == '"' || c == '\\' ? '\'' : c);
  line += "\"}";
  return line;
}

// Always yields a line, so a response that cannot be encoded is still answered under its own id.
std::string reply_line(const Response& response) {
  EncodeResult encoded = encode_response(response);
  if (encoded.line) return std::move(*encoded.line);
  return fallback_line(response.id, encoded.error);
}

}  // namespace voicellm
