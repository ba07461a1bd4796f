#pragma once

#include <cstdint>

#include "llama.h"

namespace voicellm {

// The calls into llama.cpp whose failures run_request must handle but that a
// working llama.cpp rarely or never produces: creating a context, removing part
// of a sequence from the KV memory, and decoding a batch. Tests derive from this
// class to force those failures; everything else goes to llama.cpp directly.
class LlamaCalls {
 public:
  virtual ~LlamaCalls() = default;

  // llama_init_from_model: a new context owned by the caller, or nullptr when
  // llama.cpp refuses the parameters.
  virtual llama_context* new_context(llama_model* model, const llama_context_params& params);

  // llama_memory_seq_rm on the context's memory for sequence 0 from position
  // `first` to the end: false when the memory cannot remove part of a sequence.
  virtual bool remove_from(llama_context* context, llama_pos first);

  // llama_decode: 0 on success, any other value is llama.cpp's failure code.
  virtual int32_t decode(llama_context* context, const llama_batch& batch);

  // The instance that passes every call straight to llama.cpp.
  static LlamaCalls& real();
};

}  // namespace voicellm
