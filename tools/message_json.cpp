/*
 * Converts message dictionaries to JSON objects and back, with no state kept between calls.
 * Strings, booleans and 64-bit integers survive the round trip, but byte data does not: it leaves
 * as base64 text and would come back as a plain string. Reading stops at the first value it cannot
 * hold and returns no partial message.
 */
#include "message_json.h"

#include <limits>

namespace netfilter::tools {

std::string base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap for input shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One byte left: 0x4D gives indexes 19 and 16, hence "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = bytes[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

nlohmann::json messageToJson(const Message& message) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : message) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      object[key] = *s;
    } else if (const auto* b = std::get_if<Bytes>(&value)) {
      object[key] = base64(*b);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      object[key] = *flag;
    } else {
      object[key] = std::get<std::int64_t>(value);
    }
  }
  return object;
}

// A discarded parse result is no object either, so callers may pass one in unchecked.
std::optional<Message> jsonToMessage(const nlohmann::json& object, std::string& error) {
  if (!object.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  Message message;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) {
      message[key] = value.get<std::string>();
    } else if (value.is_boolean()) {
      message[key] = value.get<bool>();
    } else if (value.is_number_integer() &&
               !(value.is_number_unsigned() &&
                 value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      // Larger unsigned values are kept out because the conversion would turn 9223372036854775808
      // negative.
      message[key] = value.get<std::int64_t>();
    } else {
      // Null, arrays, nested objects and floats end here, even 1.0.
      error = "\"" + key + "\" must be a string, a boolean or an integer";
      return std::nullopt;
    }
  }
  return message;
}

}  // namespace netfilter::tools
