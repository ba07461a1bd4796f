/*
 * Checks the JSON lines in both directions. decode_request turns a line into a Request or into an
 * error text with its column, id_of_line picks out just the id and gives 0 when it cannot, and
 * reply_line writes a Response, going over to a fixed fallback line when encode_response fails.
 * The tables compare complete texts, so wording, column, key order and number layout are all part
 * of what a change must keep.
 */
#include "request_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace voicellm {
namespace {

// Other tests cut off the first brace to put keys in front, so this has to start with one. It is
// 99 bytes long, and the columns 100 and 101 in the syntax errors depend on that.
constexpr const char* kValid =
    R"({"id":7,"model":"m.gguf","system":"be brief","user":"hi","maxTokens":64,"temperature":0.5,"seed":3})";

// On failure this records the error and gives a default Request, so the caller's checks go on
// without reading an empty result.
Request decoded(std::string_view line) {
  DecodeResult r = decode_request(line);
  EXPECT_TRUE(r) << line << " -> " << r.error;
  return r ? *r.request : Request{};
}

TEST(DecodeRequest, ObjectFormFillsEveryField) {
  const Request r = decoded(kValid);
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.model, "m.gguf");
  EXPECT_EQ(r.system, "be brief");
  EXPECT_EQ(r.user, "hi");
  EXPECT_EQ(r.maxTokens, 64u);
  EXPECT_EQ(r.temperature, 0.5f);
  EXPECT_EQ(r.seed, 3u);
}

TEST(DecodeRequest, KeysInAnyOrderWithJsonWhiteSpaceAndCarriageReturn) {
  // The line ends in a carriage return, which JSON counts as white space, so lines ending in CR LF
  // decode as well.
  const Request r = decoded(
      " {\t\"seed\" : 3 ,\"temperature\":0.5,\"maxTokens\":64,\"user\":\"hi\",\"system\":\"\","
      "\"model\":\"m\",\"id\":7 }\r");
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.seed, 3u);
  EXPECT_EQ(r.system, "");
}

TEST(DecodeRequest, ArrayFormInFieldOrder) {
  // Without keys the position alone decides the field. The last number is the largest that 32 bits
  // hold, and a whole number is accepted as a temperature.
  const Request r = decoded(R"([9,"m","s","u",1,2,4294967295])");
  EXPECT_EQ(r.id, 9u);
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.system, "s");
  EXPECT_EQ(r.user, "u");
  EXPECT_EQ(r.maxTokens, 1u);
  EXPECT_EQ(r.temperature, 2.0f);
  EXPECT_EQ(r.seed, 4294967295u);
}

TEST(DecodeRequest, StringEscapesAreDecodedAndNulIsKept) {
  const Request r = decoded(
      R"({"id":0,"model":"a\"\\\/\b\f\n\r\t","system":"x\u0000y","user":"\u00e9\ud83d\ude00\u20ac",)"
      R"("maxTokens":0,"temperature":0,"seed":0})");
  EXPECT_EQ(r.model, "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(r.system, std::string("x\0y", 3));
  EXPECT_EQ(r.user, "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC");
}

TEST(DecodeRequest, UnknownKeysAreSkippedWhateverTheirDepth) {
  // Deep enough that reading it recursively would exhaust the stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // An unknown key may come twice, unlike a known one. Its strings are checked for the form of the
  // escapes but not decoded, so half a surrogate pair passes here.
  std::string line = R"({"extra":)" + deep + R"(,"extra":{"a":[1,{"b":null}],"c":"\udc00 \ud800x"},)" +
                     std::string(kValid).substr(1);
  EXPECT_EQ(decoded(line).id, 7u);
  // An unknown value only has to be well-formed; numbers are not range-checked.
  line = R"({"big":1e999,)" + std::string(kValid).substr(1);
  EXPECT_EQ(decoded(line).id, 7u);
}

TEST(DecodeRequest, TemperatureTakesTheNearestFloat) {
  // The temperature comes last so that a number and the closing brace can simply be appended.
  const std::string head = R"({"id":1,"model":"","system":"","user":"","maxTokens":1,"seed":1,"temperature":)";
  struct Case {
    const char* number;
    float want;
  } cases[] = {
      {"1", 1.0f},
      {"-3", -3.0f},
      {"0.1", 0.1f},
      {"-0", -0.0f},
      {"18446744073709551615", 18446744073709551615.0f},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.40282356e38", std::numeric_limits<float>::max()},  // rounds down, just below halfway
      {"3.40282357e38", std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
  };
  // The halfway point between the largest float and the next step, 2 to the power 128, is about
  // 3.40282357e38. 3.40282356e38 lies below it and gives the largest float, and 3.40282357e38 lies
  // just above and gives infinity. Overflow is thus not an error, as long as the number still fits
  // a double.
  for (const Case& c : cases) {
    const Request r = decoded(head + c.number + "}");
    EXPECT_EQ(r.temperature, c.want) << c.number;
    // -0.0 and 0.0 compare as equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(r.temperature), std::signbit(c.want)) << c.number;
  }
}

TEST(DecodeRequest, IntegerLimits) {
  // Both limits themselves are accepted; the error cases for wrong values show that one more is
  // refused.
  EXPECT_EQ(decoded(R"([18446744073709551615,"","","",4294967295,0,0])").id, 18446744073709551615u);
  EXPECT_EQ(decoded(R"([0,"","","",4294967295,0,0])").maxTokens, 4294967295u);
}

struct ErrorCase {
  std::string line;
  std::string error;
};

// Neither check stops the test, so one run shows all the cases that differ.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    const DecodeResult r = decode_request(c.line);
    EXPECT_FALSE(r) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

// A valid request with the member `"key":value` in place of that key's own.
std::string with(const std::string& key, const std::string& value) {
  std::string line = R"({"id":1,"model":"m","system":"s","user":"u","maxTokens":2,"temperature":1,"seed":3})";
  // The 3 stands for the two quotes and the colon. For "id" the key is found at index 1, so the
  // value starts at 1 + 2 + 3 = 6.
  const size_t v = line.find("\"" + key + "\":") + key.size() + 3;
  // A string ends after its next quote, which works because the strings in this line hold no
  // escapes. Other values end before a comma, or before the closing brace for the last key.
  const size_t end = line[v] == '"' ? line.find('"', v + 1) + 1 : line.find_first_of(",}", v);
  return line.substr(0, v) + value + line.substr(end);
}

TEST(DecodeRequest, MissingDuplicateAndLengthErrors) {
  expect_errors({
      {R"({"id":1})", "missing field `model` at line 1 column 8"},
      {R"({"id":1} x)", "missing field `model` at line 1 column 8"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"ID":1,"model":"m","system":"s","user":"u","maxTokens":2,"temperature":1,"seed":3})",
       "missing field `id` at line 1 column 83"},
      {R"({"model":"m","system":"s","user":"u","maxTokens":2,"temperature":1,"id":1} )",
       "missing field `seed` at line 1 column 74"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"id"  :2})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":1,"i\u0064")", "duplicate field `id` at line 1 column 17"},
      {R"([1,"m"])", "invalid length 2, expected struct Request with 7 elements at line 1 column 7"},
      {R"([ ])", "invalid length 0, expected struct Request with 7 elements at line 1 column 3"},
  });
}

TEST(DecodeRequest, WrongTypesAndValuesDescribeWhatWasFound) {
  expect_errors({
      {"42", "invalid type: integer `42`, expected struct Request at line 1 column 2"},
      {"-7 ", "invalid type: integer `-7`, expected struct Request at line 1 column 2"},
      {R"("x")", R"(invalid type: string "x", expected struct Request at line 1 column 3)"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {" false", "invalid type: boolean `false`, expected struct Request at line 1 column 6"},
      {"2.5e3", "invalid type: floating point `2500.0`, expected struct Request at line 1 column 5"},
      {with("id", "1.0"), "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {with("id", R"("1")"), R"(invalid type: string "1", expected u64 at line 1 column 9)"},
      {with("id", "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {with("id", "-0"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
      {with("id", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 26"},
      {with("id", "-9223372036854775808"),
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 26"},
      {with("id", "true"), "invalid type: boolean `true`, expected u64 at line 1 column 10"},
      {with("id", "[1]"), "invalid type: sequence, expected u64 at line 1 column 6"},
      {with("id", " {}"), "invalid type: map, expected u64 at line 1 column 7"},
      {with("maxTokens", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 58"},
      {with("maxTokens", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 66"},
      {with("maxTokens", "1e2"), "invalid type: floating point `100.0`, expected u32 at line 1 column 59"},
      {with("seed", "null"), "invalid type: null, expected u32 at line 1 column 85"},
      {with("temperature", "null"), "invalid type: null, expected f32 at line 1 column 76"},
      {with("temperature", R"("0.5")"), R"(invalid type: string "0.5", expected f32 at line 1 column 77)"},
      {with("model", "5"), "invalid type: integer `5`, expected a string at line 1 column 17"},
      {with("model", "{\"a\":1}"), "invalid type: map, expected a string at line 1 column 16"},
      {with("id", R"("q\"b\\s\tt\rr\nn\u0001\u007f")"),
       R"(invalid type: string "q\"b\\s\tt\rr\nn\u{1}\u{7f}", expected u64 at line 1 column 36)"},
  });
  // The description only applies to the wrong kind of value; a string is fine.
  EXPECT_TRUE(decode_request(with("model", R"("q\"b")")));
}

TEST(DecodeRequest, SyntaxErrors) {
  // An EOF error gives the length of the line as its column, while most others point at the byte
  // that did not fit. A trailing comma is reported at the bracket after it: column 9 for
  // {"id":1,}. After the seventh array element, a comma and a closing bracket are a trailing
  // comma, but a comma with nothing or an eighth element behind it gives "trailing characters".
  // Unknown keys get the same errors for broken syntax as known ones.
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"([1,"m","s","u",5,0.5,7)", "EOF while parsing a list at line 1 column 22"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"id")", "EOF while parsing an object at line 1 column 5"},
      {R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"model":"ab)", "EOF while parsing a string at line 1 column 12"},
      {R"({"model":"a\)", "EOF while parsing a string at line 1 column 12"},
      {R"({"model":"\u12)", "EOF while parsing a string at line 1 column 14"},
      {R"({"id"1})", "expected `:` at line 1 column 6"},
      {R"({"x" [)", "expected `:` at line 1 column 6"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"id":1 "model"})", "expected `,` or `}` at line 1 column 9"},
      {R"({"id":nul})", "expected ident at line 1 column 10"},
      {R"({"id":nul)", "EOF while parsing a value at line 1 column 9"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"id":@})", "expected value at line 1 column 7"},
      {R"({"x":[1,@]})", "expected value at line 1 column 9"},
      {R"({"model":"a\x"})", "invalid escape at line 1 column 13"},
      {R"({"model":"\u12G4"})", "invalid escape at line 1 column 16"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":1.})", "invalid number at line 1 column 9"},
      {R"({"id":1.)", "EOF while parsing a value at line 1 column 8"},
      {R"({"id":1e})", "invalid number at line 1 column 9"},
      {R"({"id":1e+)", "EOF while parsing a value at line 1 column 9"},
      {R"({"id":-x})", "invalid number at line 1 column 8"},
      {R"({"x":-.5})", "invalid number at line 1 column 7"},
      {R"({"id":1e999})", "number out of range at line 1 column 11"},
      {R"({"model":-1e400})", "number out of range at line 1 column 15"},
      {"{\"model\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"x\":\"\x1f\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,"id":1})", "key must be a string at line 1 column 2"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"model":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"model":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"\udfff":1})", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"model":"\ud800x"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"model":"\ud800\n"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"model":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"id":1,})", "trailing comma at line 1 column 9"},
      {R"([1,])", "trailing comma at line 1 column 4"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"([1,"m","s","u",5,0.5,7,])", "trailing comma at line 1 column 24"},
      {R"([1,"m","s","u",5,0.5,7 , 8])", "trailing characters at line 1 column 26"},
      {R"([1,"m","s","u",5,0.5,7,)", "trailing characters at line 1 column 23"},
      {R"([1,"m","s","u",5,0.5,7 x])", "trailing characters at line 1 column 24"},
      {std::string(kValid) + " x", "trailing characters at line 1 column 101"},
      {std::string(kValid) + ",", "trailing characters at line 1 column 100"},
      // The first error from the left wins.
      {R"({"id":-1,"model":5)", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"x":[},"id":-1})", "expected value at line 1 column 7"},
  });
}

// The whole line has to be well-formed before its id counts, so a stray byte after the object
// gives 0. This check is stricter than decode_request about unknown keys: half a surrogate pair or
// 1e999 there also gives 0. With several ids the last one decides, even when it is not a number.
TEST(IdOfLine, ReadsTheLastIdOfAWellFormedObject) {
  // The object around the value is one level itself, so 126 lists make a depth of 127, which is
  // accepted, and 127 lists make 128, which is not.
  const std::string nest126 = std::string(126, '[') + std::string(126, ']');
  const std::string nest127 = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string line;
    uint64_t id;
  } cases[] = {
      {kValid, 7},
      {R"( {"id" : 5 }  )", 5},
      {R"({"id":5,"id":9})", 9},
      {R"({"id":5,"id":"x"})", 0},
      {R"({"i\u0064":5})", 5},
      {R"({"id":18446744073709551615})", 18446744073709551615u},
      {R"({"id":18446744073709551616})", 0},
      {R"({"id":1.0})", 0},
      {R"({"id":1e2})", 0},
      {R"({"id":-0})", 0},
      {R"({"id":-3})", 0},
      {R"({"id":"1"})", 0},
      {R"({"id":null})", 0},
      {R"({"tooLong":true,"id":12})", 12},
      {R"({"model":"m"})", 0},
      {"[5]", 0},
      {"5", 0},
      {"", 0},
      {R"({"id":5} x)", 0},
      {R"({"id":5)", 0},
      {R"({"id":5,})", 0},
      {R"({"id":5,"x":[1,]})", 0},
      {R"({"id":5,"x":"\ud800"})", 0},
      {R"({"id":5,"x":1e999})", 0},
      {R"({"id":01})", 0},
      {R"({"id":5,"x":)" + nest126 + "}", 5},
      {R"({"id":5,"x":)" + nest127 + "}", 0},
      {R"({"id":5,"x":[)" + std::string(200000, '{') + "}", 0},
  };
  // The start of the line is enough to name the case; some lines are hundreds of thousands of
  // bytes long.
  for (const Case& c : cases) EXPECT_EQ(id_of_line(c.line), c.id) << c.line.substr(0, 80);
}

TEST(FormatFloat, ShortestDigitsInPlainOrExponentLayout) {
  // The text has the fewest digits that still read back as the same double, and whole numbers get
  // ".0". The plain layout is used from 0.00001 up to just below 1e16 and the exponent layout
  // outside that range. 9007199254740993 has no double of its own and becomes its even neighbour
  // ending in 2 before it is formatted.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1500, "1500.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {0.00000015, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1.0, "1.0"},
      {12.5, "12.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(EncodeResponse, FixedKeyOrderNoWhiteSpace) {
  // The error is left unset and becomes null. The id and genTokens are at the limits of 64 and 32
  // bits, and the three times cover the plain and the exponent layout.
  Response r;
  r.id = 18446744073709551615u;
  r.text = "hello";
  r.loadMs = 1500;
  r.promptMs = 0.25;
  r.genMs = 0.000001;
  r.promptTokens = 12;
  r.genTokens = 4294967295u;
  EXPECT_EQ(reply_line(r),
            R"({"id":18446744073709551615,"text":"hello","error":null,"loadMs":1500.0,"promptMs":0.25,)"
            R"("genMs":1e-6,"promptTokens":12,"genTokens":4294967295})");
  // Only the id and the error are set, so the rest of the line shows the defaults of a Response.
  Response e;
  e.id = 3;
  e.error = "bad request: missing field `model` at line 1 column 8";
  EXPECT_EQ(reply_line(e),
            R"({"id":3,"text":"","error":"bad request: missing field `model` at line 1 column 8",)"
            R"("loadMs":0.0,"promptMs":0.0,"genMs":0.0,"promptTokens":0,"genTokens":0})");
}

TEST(EncodeResponse, StringEscapes) {
  Response r;
  r.text = std::string("q\" b\\ n\n e\x1b d\x7f \xC3\xA9 / \b\f\r\t z") + '\0' + "\x01";
  EXPECT_EQ(reply_line(r),
            "{\"id\":0,\"text\":\"q\\\" b\\\\ n\\n e\\u001b d\x7f \xC3\xA9 / \\b\\f\\r\\t z\\u0000\\u0001\","
            "\"error\":null,\"loadMs\":0.0,\"promptMs\":0.0,\"genMs\":0.0,\"promptTokens\":0,\"genTokens\":0}");
}

TEST(EncodeResponse, NonFiniteTimesAreNull) {
  // JSON has no way to write infinity or NaN, so these times become null and the line stays valid
  // JSON.
  Response r;
  r.loadMs = std::numeric_limits<double>::infinity();
  r.promptMs = -std::numeric_limits<double>::infinity();
  r.genMs = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(reply_line(r),
            R"({"id":0,"text":"","error":null,"loadMs":null,"promptMs":null,"genMs":null,)"
            R"("promptTokens":0,"genTokens":0})");
}

TEST(EncodeResponse, TextThatIsNotUtf8FallsBackToTheFixedLine) {
  Response r;
  r.id = 42;
  // The byte C3 opens a two-byte character that never ends. It comes after "ok ", so it is byte 3
  // counted from 0.
  r.text = "ok \xC3";
  // No line comes back here, and reply_line then uses the fallback, which keeps the id but drops
  // the text and the times.
  EXPECT_FALSE(encode_response(r));
  EXPECT_EQ(reply_line(r),
            R"({"id":42,"text":"","error":"could not encode the response: text is not valid UTF-8 at byte 3"})");
  // The text is made valid again so that the next failure can only come from the error field.
  r.text = "fine";
  r.error = "\xED\xA0\x80";  // an encoded surrogate
  EXPECT_EQ(reply_line(r),
            R"({"id":42,"text":"","error":"could not encode the response: error is not valid UTF-8 at byte 0"})");
  // Quotes and backslashes in the reason become apostrophes, so the message fits between JSON
  // quotes without any escaping.
  EXPECT_EQ(fallback_line(7, R"(say "no" \ here)"),
            R"({"id":7,"text":"","error":"could not encode the response: say 'no' ' here"})");
}

}  // namespace
}  // namespace voicellm
