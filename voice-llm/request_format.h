// Request and reply lines of quillfern-voice-llm.
//
// A caller sends one JSON request object a line on standard input and gets one
// JSON reply object a line on standard output. This file decodes request lines
// into `Request`, recovers the id of a line that cannot be decoded, and encodes
// `Response` records as reply lines. The refusal texts and the number layout are
// part of what callers see, so they are produced here byte for byte.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voicellm {

// A decoded request line. The fields are listed in the order of the array
// form of a request; the JSON keys are the field names exactly.
struct Request {
  uint64_t id = 0;
  std::string model;   // path of the GGUF model file
  std::string system;  // system prompt; empty means none
  std::string user;    // the user's text
  uint32_t maxTokens = 0;
  float temperature = 0.0f;
  uint32_t seed = 0;
};

// One reply line. The members are written in this order; `error` is absent on
// success. Times are milliseconds.
struct Response {
  uint64_t id = 0;
  std::string text;
  std::optional<std::string> error;
  double loadMs = 0.0;
  double promptMs = 0.0;
  double genMs = 0.0;
  uint32_t promptTokens = 0;
  uint32_t genTokens = 0;
};

// The outcome of decoding a request line: the request, or the text of the
// first error found reading from the left.
struct DecodeResult {
  std::optional<Request> request;
  // The error text, such as "missing field `model` at line 1 column 8", when
  // `request` is empty. The request loop prefixes it with "bad request: ".
  std::string error;

  explicit operator bool() const { return request.has_value(); }
};

// The description of `Request` in type errors.
constexpr std::string_view request_expecting() { return "struct Request"; }

// Decodes `line`, exactly as received (not trimmed, a trailing carriage return
// included), as one request: a JSON object with the seven keys of `Request`
// in any order, or a JSON array of the seven values in field order, with only
// JSON white space (space, tab, line feed, carriage return) around it.
// Values of unknown keys are checked for syntax only and dropped; their depth
// is not limited and costs no stack. Every error text ends with
// " at line 1 column N", N counting bytes.
//
// The line is expected to be valid UTF-8 (the line reader makes it so); other
// bytes inside strings are kept as they are.
DecodeResult decode_request(std::string_view line);

// The id of a line, for replies to lines that did not decode: the value of the
// last "id" member when the whole line is one JSON object nested at most 127
// levels deep and that value is an unsigned integer without fraction or
// exponent (0 to 18446744073709551615). Every other line gives 0.
uint64_t id_of_line(std::string_view line);

// The outcome of encoding a reply: the line, or the encoder's message.
struct EncodeResult {
  std::optional<std::string> line;
  std::string error;  // set when `line` is empty

  explicit operator bool() const { return line.has_value(); }
};

// Encodes `response` as one JSON object without white space and without a
// line feed, all eight keys always present in declaration order; `error` is
// null when absent, non-finite times are null. Fails only when `text` or
// `error` is not valid UTF-8.
EncodeResult encode_response(const Response& response);

// The line written in place of a reply that could not be encoded:
// {"id":ID,"text":"","error":"could not encode the response: MESSAGE"} with
// every double quote and backslash of `message` turned into an apostrophe.
std::string fallback_line(uint64_t id, std::string_view message);

// The reply line for `response`: its encoding, or the fallback line when the
// encoding fails. No line feed.
std::string reply_line(const Response& response);

// Writes `value` as reply lines write floats: shortest round-trip digits,
// "0.0"/"-0.0" for zeros, plain notation with at least one fractional digit
// for decimal exponents -5 to 15 ("1500.0", "0.00001"), exponent notation
// with an explicit sign otherwise ("1e-6", "1.5e+16"). `value` must be finite.
std::string format_float(double value);

}  // namespace voicellm
