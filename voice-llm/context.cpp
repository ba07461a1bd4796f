/*
 * Turns a request's token counts into a context size and generation budget, makes or keeps the
 * llama.cpp context, and loads the prompt into its KV memory. prepare_context must succeed before
 * decode_prompt, which works on the context left in the slot. Both maintain the slot's cached
 * prefix, the record of which leading tokens a later request may reuse. TokenBatch carries tokens
 * and their positions into each decode call.
 */
#include "context.h"

#include <algorithm>

#include "request_loop.h"

namespace voicellm {

namespace {

constexpr const char* NULL_REFERENCE = "null reference from llama.cpp";

// Adding one less than the step before dividing leaves exact multiples alone: 1200 becomes 1536,
// 1024 stays 1024.
uint64_t round_up_to_step(uint64_t n) {
  return (n + CONTEXT_STEP_TOKENS - 1) / CONTEXT_STEP_TOKENS * CONTEXT_STEP_TOKENS;
}

llama_context* create_context(LlamaCalls& calls, llama_model* model, uint32_t size, ggml_type kv_type) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = size;
  params.n_batch = BATCH_TOKENS;
  params.n_ubatch = BATCH_TOKENS;
  params.type_k = kv_type;
  params.type_v = kv_type;
  return calls.new_context(model, params);
}

}  // namespace

Outcome<ContextSize> choose_context_size(std::size_t prompt_length, uint32_t max_tokens, int32_t train_length,
                                         std::optional<uint32_t> current_size) {
  const uint64_t generate = std::max<uint32_t>(max_tokens, 1);
  const uint64_t trained = static_cast<uint64_t>(std::max(train_length, 0));
  const uint64_t model_length = std::max<uint64_t>(trained, CONTEXT_MIN_TOKENS);
  const uint64_t cap = std::min<uint64_t>(model_length, CONTEXT_MAX_TOKENS);
  const uint64_t floor = std::min<uint64_t>(model_length, CONTEXT_FLOOR_TOKENS);

  // Both terms are below 2^64 / 2, so the sum cannot overflow.
  const uint64_t need = static_cast<uint64_t>(prompt_length) + generate;
  // Rounding can pass the cap again when the cap is no multiple of the step: a training length of
  // 1300 and a need of 1290 give 1536, which the next line lowers to 1300.
  const uint64_t rounded = round_up_to_step(std::min(need, cap));
  const uint64_t wanted = rounded < floor ? floor : std::min(rounded, cap);

  uint64_t size = wanted;
  // A longer request adopts a larger existing context, which saves a rebuild: a need of 1200 with
  // 2048 in place gives 2048. A short request ignores the current size and goes back to the floor.
  if (wanted > CONTEXT_FLOOR_TOKENS && current_size) size = std::max<uint64_t>(*current_size, wanted);

  // The comparison comes first because the unsigned subtraction would wrap for a prompt longer
  // than the context.
  const uint64_t free = prompt_length > size ? 0 : size - prompt_length;
  if (free < MIN_FREE_TOKENS) {
    return Outcome<ContextSize>::failure("the text is too long: " + std::to_string(prompt_length) +
                                         " tokens, the context holds " + std::to_string(size));
  }
  return Outcome<ContextSize>::success(
      ContextSize{static_cast<uint32_t>(size), static_cast<uint32_t>(std::min(free, generate))});
}

std::string decode_error_text(int32_t result) {
  switch (result) {
    case 1:
      return "Decode Error 1: NoKvCacheSlot";
    case -1:
      return "Decode Error -1: n_tokens == 0";
    default:
      return "Decode Error " + std::to_string(result) + ": unknown";
  }
}

TokenBatch::TokenBatch() : batch_(llama_batch_init(BATCH_TOKENS, 0, 1)) {}

TokenBatch::~TokenBatch() { llama_batch_free(batch_); }

void TokenBatch::add(llama_token token, llama_pos position, bool wants_logits) {
  const int32_t at = batch_.n_tokens;
  batch_.token[at] = token;
  batch_.pos[at] = position;
  batch_.n_seq_id[at] = 1;
  batch_.seq_id[at][0] = 0;
  batch_.logits[at] = wants_logits ? 1 : 0;
  batch_.n_tokens = at + 1;
}

Outcome<uint32_t> prepare_context(LoadedModel& slot, std::size_t prompt_length, uint32_t max_tokens, bool verbose,
                                  LlamaCalls& calls) {
  std::optional<uint32_t> current_size;
  if (slot.context) current_size = llama_n_ctx(slot.context.get());
  const Outcome<ContextSize> chosen =
      choose_context_size(prompt_length, max_tokens, llama_model_n_ctx_train(slot.model.get()), current_size);
  if (!chosen.ok()) return Outcome<uint32_t>::failure(chosen.error());
  const uint32_t size = chosen.value().size;

  // llama.cpp rounds the size it is asked for up, so a context made for this
  // very size can report a larger one.
  const bool keep = current_size && (*current_size == size || slot.context_chosen_size == size);
  if (!keep) {
    // The old context is freed before the new one is made, so the two KV caches do not occupy
    // memory together. The cached prefix describes entries of the old one and goes with it.
    slot.context.reset();
    slot.cached_prefix.clear();
    llama_context* created = nullptr;
    if (slot.kv8) {
      created = create_context(calls, slot.model.get(), size, GGML_TYPE_Q8_0);
      if (created == nullptr) {
        write_error_line(std::string("8-bit KV cache refused (") + NULL_REFERENCE + "); using f16");
        slot.kv8 = false;
      }
    }
    // Not an else: a refusal above clears the flag, and the same call then tries f16.
    if (!slot.kv8) {
      created = create_context(calls, slot.model.get(), size, GGML_TYPE_F16);
      if (created == nullptr) {
        return Outcome<uint32_t>::failure(std::string("could not create the context: ") + NULL_REFERENCE);
      }
    }
    slot.context.reset(created);
    slot.context_chosen_size = size;
  }

  if (verbose) {
    write_error_line("context " + std::to_string(size) + " tokens (" + (slot.kv8 ? "q8_0" : "f16") + " KV)");
  }
  return Outcome<uint32_t>::success(chosen.value().budget);
}

std::optional<std::string> decode_prompt(LoadedModel& slot, const PromptTokens& prompt, TokenBatch& batch,
                                         LlamaCalls& calls) {
  const std::vector<llama_token>& tokens = prompt.tokens;
  const std::size_t count = tokens.size();
  llama_context* context = slot.context.get();

  // At least the last prompt token is decoded again, so that its logits exist.
  const std::size_t keep = std::min(count - 1, prompt.prefix_length);
  // The order matters: remove_from touches the KV memory only once the prefix has matched token
  // for token, and if it returns false the whole prompt is decoded from position 0.
  const bool reuse = keep > 0 && slot.cached_prefix.size() == keep &&
                     std::equal(slot.cached_prefix.begin(), slot.cached_prefix.end(), tokens.begin()) &&
                     calls.remove_from(context, static_cast<llama_pos>(keep));
  if (!reuse) llama_memory_clear(llama_get_memory(context), true);
  slot.cached_prefix.clear();

  // Without reuse, 1200 tokens go in as 512, 512 and 176; with 700 kept, as one chunk of 500
  // starting at position 700.
  for (std::size_t chunk = reuse ? keep : 0; chunk < count; chunk += BATCH_TOKENS) {
    batch.clear();
    const std::size_t end = std::min<std::size_t>(chunk + BATCH_TOKENS, count);
    for (std::size_t i = chunk; i < end; ++i) {
      batch.add(tokens[i], static_cast<llama_pos>(i), i == count - 1);
    }
    if (const int32_t result = calls.decode(context, batch.get()); result != 0) {
      return "prompt decode failed: " + decode_error_text(result);
    }
  }
  // llama.cpp may still be computing when decode returns; waiting here lets the caller's prompt
  // time include that work.
  llama_synchronize(context);
  slot.cached_prefix.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(keep));
  return std::nullopt;
}

}  // namespace voicellm
