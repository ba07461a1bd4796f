#include "model_slot.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "elapsed.h"
#include "utf8_text.h"

namespace voicellm {

namespace {

// The path must be usable as a C string and name a regular file once symbolic
// links are followed.
bool names_regular_file(std::string_view model) {
  if (model.find('\0') != std::string_view::npos) return false;
  std::error_code error;
  const auto status = std::filesystem::status(std::filesystem::path(model), error);
  return !error && status.type() == std::filesystem::file_type::regular;
}

std::optional<std::string> chat_template_of(const llama_model* model) {
  const char* text = llama_model_chat_template(model, nullptr);
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  if (!is_valid_utf8(copy)) return std::nullopt;
  return copy;
}

}  // namespace

Outcome<double> ensure_loaded(ModelSlot& slot, std::string_view model) {
  if (slot && slot->path == model) return Outcome<double>::success(0.0);

  // Two models are never held at once, and an unusable path leaves none loaded.
  drop_loaded_model(slot);

  const auto start = std::chrono::steady_clock::now();
  if (!names_regular_file(model)) {
    return Outcome<double>::failure("model not found: " + std::string(model));
  }

  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = N_GPU_LAYERS_ALL;
  const std::string path(model);
  llama_model_ptr loaded(llama_model_load_from_file(path.c_str(), params));
  if (!loaded) {
    return Outcome<double>::failure("could not load the model: null result from llama cpp");
  }

  LoadedModel& held = slot.emplace();
  held.path = path;
  held.chat_template = chat_template_of(loaded.get());
  held.kv8 = true;
  held.model = std::move(loaded);
  return Outcome<double>::success(elapsed_ms(start));
}

void drop_loaded_model(ModelSlot& slot) {
  if (!slot) return;
  slot->context.reset();
  slot->model.reset();
  slot.reset();
}

}  // namespace voicellm
