// What main owns for the whole run of the helper and lends to the request loop.
#pragma once

#include <atomic>
#include <string>
#include <variant>

#include "model_slot.h"

namespace voicellm {

// A token that exists only while the llama.cpp back end is initialised. At
// most one exists per process at a time; its state is one process-wide flag.
class BackendGuard {
 public:
  // Initialises the back end (llama_backend_init) and hands out the guard.
  // Fails with "BackendAlreadyInitialized", calling nothing, while another
  // guard exists.
  static std::variant<BackendGuard, std::string> acquire();

  BackendGuard(BackendGuard&& other) noexcept : held_(other.held_) { other.held_ = false; }
  BackendGuard& operator=(BackendGuard&& other) noexcept;
  BackendGuard(const BackendGuard&) = delete;
  BackendGuard& operator=(const BackendGuard&) = delete;
  ~BackendGuard() { release(); }

  // Frees the back end (llama_backend_free) now, if this guard still holds
  // it; the destructor then does nothing.
  void release() noexcept;

 private:
  BackendGuard() = default;

  static std::atomic<bool> initialised_;
  bool held_ = false;
};

// The state of one run. Released in declaration order (drop_server_state, or
// the destructor, which does the same): the back end first, then the model.
struct ServerState {
  BackendGuard backend;
  // The one loaded model; empty at start, filled and replaced by serve.
  ModelSlot slot;
  // --verbose was given.
  bool verbose = false;

  ServerState(BackendGuard guard, bool verbose_flag) : backend(std::move(guard)), verbose(verbose_flag) {}
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;
  ~ServerState();
};

// Releases `state` in field order: llama_backend_free, then the model slot.
void drop_server_state(ServerState& state);

}  // namespace voicellm
