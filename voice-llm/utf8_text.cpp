/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time. A shared helper returns a
 * signed length that is never zero, so both scans advance and agree on what is ill-formed:
 * validation stops at the first negative length, while replacement steps over it and continues.
 */
#include "utf8_text.h"

#include <cstddef>
#include <cstdint>

namespace voicellm {

namespace {

// Length of the well-formed sequence at `at`, or, when there is none, minus the
// length of the maximal ill-formed subsequence there (at least one byte).
std::ptrdiff_t sequence_at(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  // Only the second byte's range depends on the lead: E0 and F0 raise the floor against overlong
  // forms, ED lowers the ceiling against surrogates, F4 against values above U+10FFFF.
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return -1;
  }

  std::size_t taken = 1;
  while (taken < length && at + taken < bytes.size()) {
    const std::uint8_t next = byte(at + taken);
    const std::uint8_t low = taken == 1 ? second_low : 0x80;
    const std::uint8_t high = taken == 1 ? second_high : 0xBF;
    // The byte that fails is not counted, so the caller tries it next as a lead: F0 9F 98 41 gives
    // -3 and the 41 survives.
    if (next < low || next > high) break;
    ++taken;
  }
  return taken == length ? static_cast<std::ptrdiff_t>(length) : -static_cast<std::ptrdiff_t>(taken);
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::ptrdiff_t length = sequence_at(bytes, at);
    if (length < 0) return at;
    at += static_cast<std::size_t>(length);
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

std::string utf8_with_replacements(std::string_view bytes) {
  std::string text;
  // Only a starting size, since a lone FF grows to three bytes.
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::ptrdiff_t length = sequence_at(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append("\xEF\xBF\xBD");
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

}  // namespace voicellm
