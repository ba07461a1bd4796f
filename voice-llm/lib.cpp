#include "lib.h"

#include <cstddef>

namespace voicellm {

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// The byte length of the white-space character that starts at `i` in `s`, or
// 0 when none does. Only the well-formed UTF-8 encodings count.
size_t white_space_at(std::string_view s, size_t i) {
  const size_t n = s.size() - i;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 0) return 0;
  if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
  if (n >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (n < 3) return 0;
  switch (b(0)) {
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const unsigned char c = b(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  size_t i = 0;
  while (size_t n = white_space_at(text, i)) i += n;
  return text.substr(i);
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_end(std::string_view text) {
  size_t end = text.size();
  for (;;) {
    // A white-space character is one to three bytes long; the candidate must
    // end exactly at `end` to count.
    size_t len = 0;
    for (size_t k = 1; k <= 3 && k <= end; ++k) {
      if (white_space_at(text.substr(0, end), end - k) == k) {
        len = k;
        break;
      }
    }
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) { return trim_white_space_start(text).empty(); }

std::string chatml_prompt(std::string_view system) {
  std::string prompt;
  if (!system.empty()) {
    prompt += "<|im_start|>system\n";
    prompt += system;
    prompt += "<|im_end|>\n";
  }
  prompt += "<|im_start|>user\n";
  prompt += USER_PLACEHOLDER;
  prompt += "<|im_end|>\n<|im_start|>assistant\n";
  return prompt;
}

std::string clean_reply(std::string_view text) {
  // Thinking blocks are removed left to right, and a removal can join the text
  // on its two sides into a new "<think>"; so the kept text is built in `out`
  // and its tail is checked for an opening tag after every byte.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    out.push_back(text[i++]);
    if (out.size() < kThinkOpen.size() ||
        std::string_view(out).substr(out.size() - kThinkOpen.size()) != kThinkOpen) {
      continue;
    }
    out.resize(out.size() - kThinkOpen.size());
    // A closing tag cannot begin inside "<think>", so it is sought in the rest
    // of the input only.
    const size_t close = text.find(kThinkClose, i);
    i = close == std::string_view::npos ? text.size() : close + kThinkClose.size();
  }
  if (const size_t close = out.find(kThinkClose); close != std::string::npos) {
    out.erase(0, close + kThinkClose.size());
  }
  return std::string(trim_white_space(out));
}

}  // namespace voicellm
