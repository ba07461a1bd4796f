#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llama.h"
#include "llama_calls.h"
#include "model_slot.h"
#include "request_format.h"

namespace voicellm {

// Parameter of the top-k sampler.
constexpr int32_t TOP_K = 40;
// Parameter of the top-p sampler (with min_keep 1).
constexpr float TOP_P = 0.95f;
// Temperatures above this are lowered to it.
constexpr float MAX_TEMPERATURE = 2.0f;

// Answers `request` on the model held in `slot`, which must hold a loaded model.
//
// Builds the prompt tokens, sizes (or keeps) the context and decodes the prompt,
// keeping the KV entries of a prefix shared with the previous request, then samples
// and generates up to the budget or an end-of-generation token and leaves the
// generated text, with its thinking blocks removed, in `response.text`. Writes only
// text, promptMs, promptTokens, genMs and genTokens of `response`, and changes only
// the slot's context, cached_prefix and kv8.
//
// Returns nothing on success, else the error text. Both decode failures contain
// "decode failed". On failure `response.text` is left as it was; promptMs and
// promptTokens stay written when the prompt was decoded.
//
// `calls` is the boundary to llama.cpp that tests replace. Main thread only.
[[nodiscard]] std::optional<std::string> run_request(LoadedModel& slot, const Request& request, Response& response,
                                                     bool verbose, LlamaCalls& calls = LlamaCalls::real());

// The sampler for a request: the chain top-k, top-p, temperature (capped at
// MAX_TEMPERATURE), seeded distribution when `temperature` is positive and finite,
// otherwise greedy. Null only if llama.cpp fails to make one.
llama_sampler_ptr make_sampler(float temperature, uint32_t seed);

}  // namespace voicellm
