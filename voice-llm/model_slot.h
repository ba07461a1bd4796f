#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llama-cpp.h"
#include "outcome.h"

namespace voicellm {

// n_gpu_layers of every load: offload every layer to the GPU back end where there is one.
constexpr int32_t N_GPU_LAYERS_ALL = 2147483647;

// The one loaded model and what the requests on it keep between them.
struct LoadedModel {
  // The request's "model" text this model was loaded from, byte for byte.
  std::string path;
  // The model's own chat template; absent when it has none or it is not valid UTF-8.
  std::optional<std::string> chat_template;
  // Contexts are created with the 8-bit KV cache while true. True after every load;
  // once false it stays false for this model.
  bool kv8 = true;
  // Prompt tokens whose KV entries `context` holds from the previous request.
  std::vector<llama_token> cached_prefix;
  // The size chosen when `context` was created. llama.cpp may round a context
  // up, so llama_n_ctx can report more.
  uint32_t context_chosen_size = 0;
  // Declared before `context` so that the context, which belongs to the model,
  // is released first.
  llama_model_ptr model;
  // Absent after a load; created and replaced by run_request.
  llama_context_ptr context;
};

// The model slot: holds a LoadedModel or nothing.
using ModelSlot = std::optional<LoadedModel>;

// Makes sure `slot` holds the model loaded from the text `model`.
//
// When the slot already holds a model loaded from exactly these bytes it is kept
// (with its context and cached prefix) without looking at the disk, and the result
// is 0.0. Otherwise the held model is released first, the path is checked (no NUL,
// names a regular file after following symbolic links) and the model is loaded with
// every layer offloaded; the result is the load time in milliseconds. On failure the
// slot is empty and the error is "model not found: <model>" or
// "could not load the model: null result from llama cpp".
//
// Requires llama_backend_init. Main thread only.
[[nodiscard]] Outcome<double> ensure_loaded(ModelSlot& slot, std::string_view model);

// Releases the model the slot holds, if any (its context first), and leaves it empty.
void drop_loaded_model(ModelSlot& slot);

}  // namespace voicellm
