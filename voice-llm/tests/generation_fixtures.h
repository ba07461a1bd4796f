// Shared set-up of the model-slot and generation tests: llama.cpp initialised once
// and silenced, and a temporary folder of generated models per test suite.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/test_model.h"
#include "llama.h"
#include "llama_calls.h"

namespace voicellm::testing {

inline void init_quiet_llama() {
  static const bool done = [] {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    return true;
  }();
  (void)done;
}

// Creates contexts that run on one thread. The test models are tiny, and several
// threads spend their time waiting on each other when the machine is busy.
class OneThreadCalls : public LlamaCalls {
 public:
  llama_context* new_context(llama_model* model, const llama_context_params& params) override {
    llama_context_params one_thread = params;
    one_thread.n_threads = 1;
    one_thread.n_threads_batch = 1;
    return LlamaCalls::new_context(model, one_thread);
  }
};

// A fresh temporary folder, removed with everything in it when this goes.
class ModelFolder {
 public:
  ModelFolder() {
    // A folder of its own, whoever else runs these tests at the same time (a
    // pid is unique only within its pid namespace).
    std::string pattern = (std::filesystem::temp_directory_path() / "voicellm-gen-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    root_ = pattern;
  }
  ~ModelFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ModelFolder(const ModelFolder&) = delete;
  ModelFolder& operator=(const ModelFolder&) = delete;

  std::string path(const std::string& name) const { return (root_ / name).string(); }

  // Writes a generated model called `name` and returns its path.
  std::string model(const std::string& name, const TestModelOptions& options = {}) const {
    const std::string file = path(name);
    if (const auto error = write_test_model(file, options)) ADD_FAILURE() << "cannot write " << file << ": " << *error;
    return file;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace voicellm::testing
