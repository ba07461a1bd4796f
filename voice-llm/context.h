#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "llama.h"
#include "llama_calls.h"
#include "model_slot.h"
#include "outcome.h"
#include "prompt.h"

namespace voicellm {

// The model's training length is raised to at least this before the limits below
// are taken from it.
constexpr uint32_t CONTEXT_MIN_TOKENS = 512;
// Smallest context made (less only when the raised training length is less); also
// the size above which a larger existing context stays in use.
constexpr uint32_t CONTEXT_FLOOR_TOKENS = 1024;
// Largest context made.
constexpr uint32_t CONTEXT_MAX_TOKENS = 4096;
// Context sizes are raised to a multiple of this.
constexpr uint32_t CONTEXT_STEP_TOKENS = 512;
// Context positions that must stay free after the prompt.
constexpr uint32_t MIN_FREE_TOKENS = 16;
// n_batch and n_ubatch of every context, the capacity of the token batch and the
// largest prompt chunk.
constexpr uint32_t BATCH_TOKENS = 512;

// The context size a request runs with and how many tokens it may generate.
struct ContextSize {
  uint32_t size = 0;
  uint32_t budget = 0;  // at least 1
};

// Sizes the context for a prompt of `prompt_length` tokens and a token budget of
// `max_tokens` (0 counts as 1) on a model trained on `train_length` tokens (a
// negative length counts as 0), given the size of the slot's current context if it
// has one. Fails with "the text is too long: P tokens, the context holds S" when
// fewer than MIN_FREE_TOKENS positions would stay free.
[[nodiscard]] Outcome<ContextSize> choose_context_size(std::size_t prompt_length, uint32_t max_tokens,
                                                       int32_t train_length,
                                                       std::optional<uint32_t> current_size);

// The text for a failed llama_decode result `result` (nonzero), as it appears
// after "prompt decode failed: " and "decode failed: ".
std::string decode_error_text(int32_t result);

// Owns one llama_batch of BATCH_TOKENS entries, each with the single sequence 0.
class TokenBatch {
 public:
  TokenBatch();
  ~TokenBatch();
  TokenBatch(const TokenBatch&) = delete;
  TokenBatch& operator=(const TokenBatch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  // Requires size() < BATCH_TOKENS.
  void add(llama_token token, llama_pos position, bool wants_logits);
  int32_t size() const { return batch_.n_tokens; }
  const llama_batch& get() const { return batch_; }

 private:
  llama_batch batch_;
};

// Gives the slot a context of the size choose_context_size() picks for this prompt:
// the current one when its size, or the size it was created for, is exactly that,
// else a new one (8-bit KV cache while the slot's kv8 holds, falling back to 16-bit
// for good when llama.cpp refuses it, with a line on standard error). Returns the generation budget. Fails with
// the too-long error (slot unchanged) or "could not create the context: null
// reference from llama.cpp" (slot left without context or cached prefix).
// With `verbose`, writes the context line to standard error.
[[nodiscard]] Outcome<uint32_t> prepare_context(LoadedModel& slot, std::size_t prompt_length,
                                                uint32_t max_tokens, bool verbose, LlamaCalls& calls);

// Brings the prompt into the KV memory of the slot's context (which must exist),
// keeping the entries of the prefix that matches the previous request's and decoding
// the rest in chunks of BATCH_TOKENS with logits for the last prompt token only.
// Leaves the last chunk in `batch`. On success the slot's cached prefix holds the
// kept prefix of this prompt; on failure it is empty and the error is
// "prompt decode failed: ...".
[[nodiscard]] std::optional<std::string> decode_prompt(LoadedModel& slot, const PromptTokens& prompt,
                                                       TokenBatch& batch, LlamaCalls& calls);

}  // namespace voicellm
