#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llama.h"
#include "model_slot.h"
#include "outcome.h"

namespace voicellm {

// Appended to the prompt of a model whose template knows "enable_thinking", so the
// model answers without thinking first.
constexpr std::string_view EMPTY_THINK_BLOCK = "<think>\n\n</think>\n\n";

// The prompt of one request, ready for decoding.
struct PromptTokens {
  // Never empty.
  std::vector<llama_token> tokens;
  // How many tokens precede the user's text, BOS included. They depend only on the
  // template and the system text, so their KV entries can serve the next request.
  std::size_t prefix_length = 0;
};

// The prompt text of a conversation made of `system` (left out when empty) and one
// user message whose content is USER_PLACEHOLDER, rendered with `chat_template`
// when there is one and llama.cpp can render it into valid UTF-8, else the built-in
// ChatML prompt; with the empty think block appended when the template mentions
// "enable_thinking" and the prompt does not already end with "</think>".
//
// Fails with "bad chat template: nul byte found in provided data at position: N"
// when the template holds a NUL, and, with a template, with
// "nul byte found in provided data at position: N" when `system` holds one.
[[nodiscard]] Outcome<std::string> prompt_text(const std::optional<std::string>& chat_template,
                                               const std::string& system);

// The template text on either side of the user's message.
struct PromptPieces {
  std::string_view before;
  std::string_view after;
};

// Cuts `text` at its one USER_PLACEHOLDER. Fails with "chat template omitted the
// user message" when there is none and "chat template repeated the user message"
// when there is more than one.
[[nodiscard]] Outcome<PromptPieces> split_at_placeholder(std::string_view text);

// The prompt tokens of `system` and `user` on the model held in `slot`: the text of
// prompt_text() cut at the placeholder, the template pieces tokenized with special
// tokens recognised, the user's text tokenized as plain text between them, with
// BOS and EOS where the model wants them.
//
// Fails with the errors of prompt_text(), "chat template omitted the user message",
// "chat template repeated the user message" or "empty prompt".
[[nodiscard]] Outcome<PromptTokens> build_prompt(const LoadedModel& slot, const std::string& system,
                                                 const std::string& user);

}  // namespace voicellm
