// Text helpers of quillfern-voice-llm: the built-in ChatML prompt, cleaning of
// generated replies, and white-space trimming.
//
// White space here always means the Unicode White_Space characters: U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Texts are UTF-8; a byte sequence that is not a
// well-formed white-space character is never trimmed.

#pragma once

#include <string>
#include <string_view>

namespace voicellm {

// The text that stands in for the user's message when a prompt is rendered;
// the rendered prompt is cut at it so the user's text never passes through a
// chat template.
inline constexpr std::string_view USER_PLACEHOLDER = "QuillfernUserContentPlaceholder";

// True when `c` is a Unicode White_Space code point.
bool is_white_space(char32_t c);

// `text` without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// `text` without trailing white space.
std::string_view trim_white_space_end(std::string_view text);

// True when `text` is empty or white space only.
bool is_blank(std::string_view text);

// The ChatML prompt for a model without a usable chat template:
// "<|im_start|>system\n{system}<|im_end|>\n" when `system` is not empty, then
// "<|im_start|>user\n" USER_PLACEHOLDER "<|im_end|>\n<|im_start|>assistant\n".
std::string chatml_prompt(std::string_view system);

// `text` with thinking blocks removed and white space trimmed at both ends.
// Each "<think>" is removed through the first "</think>" after it, or to the
// end of the text when none follows; then, if a "</think>" is left, everything
// through the first one goes. Tags are matched byte for byte, case-sensitive.
std::string clean_reply(std::string_view text);

}  // namespace voicellm
