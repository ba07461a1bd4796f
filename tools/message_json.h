#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "platform/message.h"

namespace netfilter::tools {

// A message dictionary as a JSON object: strings, booleans and integers as they are,
// data values as base64 text.
nlohmann::json messageToJson(const Message& message);

// A flat JSON object as a message dictionary: strings, booleans and integers map to
// their message types; anything else is refused with a description in `error`.
std::optional<Message> jsonToMessage(const nlohmann::json& object, std::string& error);

std::string base64(const Bytes& bytes);

}  // namespace netfilter::tools
