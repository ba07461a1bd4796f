/*
 * Passes each call straight to the matching llama.cpp function and keeps no state of its own;
 * real() builds its one shared instance on the first call.
 */
#include "llama_calls.h"

namespace voicellm {

llama_context* LlamaCalls::new_context(llama_model* model, const llama_context_params& params) {
  return llama_init_from_model(model, params);
}

bool LlamaCalls::remove_from(llama_context* context, llama_pos first) {
  return llama_memory_seq_rm(llama_get_memory(context), 0, first, -1);
}

int32_t LlamaCalls::decode(llama_context* context, const llama_batch& batch) {
  return llama_decode(context, batch);
}

LlamaCalls& LlamaCalls::real() {
  static LlamaCalls calls;
  return calls;
}

}  // namespace voicellm
