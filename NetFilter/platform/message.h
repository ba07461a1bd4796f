#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace netfilter {

using Bytes = std::vector<std::uint8_t>;

// One value of a message dictionary: the value types the control protocol and the
// flow source use (string, data, bool, int64).
using MessageValue = std::variant<std::string, Bytes, bool, std::int64_t>;

// A message dictionary: string keys, ordered so that encodings are stable.
using Message = std::map<std::string, MessageValue>;

// Typed reads: the value under `key` when it holds that type, else nothing
// (a missing key and a value of another type read the same).
std::optional<std::string> messageString(const Message& message, const std::string& key);
std::optional<Bytes> messageData(const Message& message, const std::string& key);
std::optional<bool> messageBool(const Message& message, const std::string& key);
std::optional<std::int64_t> messageInt(const Message& message, const std::string& key);

}  // namespace netfilter
