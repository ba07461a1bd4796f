/*
 * Answers one request from prompt to cleaned text. run_request builds the prompt tokens, has the
 * context prepared and the prompt decoded, then alternates between sampling a token and decoding
 * it, since each decode yields the logits for the next sample. The pieces collect as raw bytes and
 * become text only after the loop. A sampler is made anew for each request, so its seed starts
 * afresh.
 */
#include "generation.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "context.h"
#include "elapsed.h"
#include "lib.h"
#include "prompt.h"
#include "utf8_text.h"

namespace voicellm {

namespace {

// Appends the bytes of the token's piece, which may be part of a UTF-8 character.
void append_piece(const llama_vocab* vocab, llama_token token, std::string& bytes) {
  constexpr int32_t FIRST_TRY = 32;
  const std::size_t start = bytes.size();
  bytes.resize(start + FIRST_TRY);
  int32_t written = llama_token_to_piece(vocab, token, bytes.data() + start, FIRST_TRY, 0, false);
  // A negative result is minus the size needed: a 40-byte piece gives -40 and the second call gets
  // 40 bytes. INT32_MIN has no positive counterpart, so it is not negated; the final resize then
  // restores the original length.
  if (written < 0 && written != INT32_MIN) {
    const int32_t needed = -written;
    bytes.resize(start + static_cast<std::size_t>(needed));
    written = llama_token_to_piece(vocab, token, bytes.data() + start, needed, 0, false);
  }
  bytes.resize(start + static_cast<std::size_t>(std::max(written, 0)));
}

}  // namespace

llama_sampler_ptr make_sampler(float temperature, uint32_t seed) {
  // Written as a negated comparison so that NaN, like zero and negative values, selects greedy.
  if (!(temperature > 0.0f) || !std::isfinite(temperature)) return llama_sampler_ptr(llama_sampler_init_greedy());

  llama_sampler_ptr top_k(llama_sampler_init_top_k(TOP_K));
  llama_sampler_ptr top_p(llama_sampler_init_top_p(TOP_P, 1));
  llama_sampler_ptr temp(llama_sampler_init_temp(std::min(temperature, MAX_TEMPERATURE)));
  llama_sampler_ptr dist(llama_sampler_init_dist(seed));
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = false;
  llama_sampler_ptr chain(llama_sampler_chain_init(params));
  // Checked while the smart pointers still own every part, so an early return frees whatever was
  // made.
  if (!top_k || !top_p || !temp || !dist || !chain) return nullptr;
  // The chain takes over its members.
  llama_sampler_chain_add(chain.get(), top_k.release());
  llama_sampler_chain_add(chain.get(), top_p.release());
  llama_sampler_chain_add(chain.get(), temp.release());
  llama_sampler_chain_add(chain.get(), dist.release());
  return chain;
}

std::optional<std::string> run_request(LoadedModel& slot, const Request& request, Response& response, bool verbose,
                                       LlamaCalls& calls) {
  const Outcome<PromptTokens> prompt = build_prompt(slot, request.system, request.user);
  if (!prompt.ok()) return prompt.error();
  const std::size_t prompt_length = prompt.value().tokens.size();

  const Outcome<uint32_t> budget = prepare_context(slot, prompt_length, request.maxTokens, verbose, calls);
  if (!budget.ok()) return budget.error();

  const auto prompt_start = std::chrono::steady_clock::now();
  TokenBatch batch;
  if (auto error = decode_prompt(slot, prompt.value(), batch, calls)) return error;
  response.promptMs = elapsed_ms(prompt_start);
  response.promptTokens = static_cast<uint32_t>(prompt_length);

  const llama_sampler_ptr sampler = make_sampler(request.temperature, request.seed);
  if (!sampler) return std::string("could not create the sampler");
  const llama_vocab* vocab = llama_model_get_vocab(slot.model.get());
  llama_context* context = slot.context.get();

  const auto gen_start = std::chrono::steady_clock::now();
  std::string bytes;
  uint32_t count = 0;
  // Only the last prompt token has logits, and it is the last entry of the chunk left in the
  // batch: index 175 after a final chunk of 176.
  llama_token token = llama_sampler_sample(sampler.get(), context, batch.size() - 1);
  for (;;) {
    if (llama_vocab_is_eog(vocab, token)) break;
    append_piece(vocab, token, bytes);
    ++count;
    // The last token of a budget-ended reply is never decoded.
    if (count == budget.value()) break;
    batch.clear();
    // The count is already raised, so after a 1200-token prompt the first generated token takes
    // position 1200, right behind the prompt's last at 1199.
    batch.add(token, static_cast<llama_pos>(prompt_length + count - 1), true);
    if (const int32_t result = calls.decode(context, batch.get()); result != 0) {
      return "decode failed: " + decode_error_text(result);
    }
    token = llama_sampler_sample(sampler.get(), context, 0);
  }
  response.genMs = elapsed_ms(gen_start);
  response.genTokens = count;
  // Converted as a whole because one character's bytes can be split between tokens; converting
  // piece by piece would replace both halves.
  response.text = clean_reply(utf8_with_replacements(bytes));
  return std::nullopt;
}

}  // namespace voicellm
