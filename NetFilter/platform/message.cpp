/*
 * Reads typed values from a message dictionary; the four public functions differ only in the type
 * they hand to the shared read() template.
 */
#include "platform/message.h"

namespace netfilter {

namespace {

template <typename T>
std::optional<T> read(const Message& message, const std::string& key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  // get_if gives null on another type instead of throwing. The value is copied out, so it may
  // outlive the message.
  if (const T* value = std::get_if<T>(&it->second)) return *value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> messageString(const Message& message, const std::string& key) {
  return read<std::string>(message, key);
}

std::optional<Bytes> messageData(const Message& message, const std::string& key) {
  return read<Bytes>(message, key);
}

std::optional<bool> messageBool(const Message& message, const std::string& key) {
  return read<bool>(message, key);
}

std::optional<std::int64_t> messageInt(const Message& message, const std::string& key) {
  return read<std::int64_t>(message, key);
}

}  // namespace netfilter
