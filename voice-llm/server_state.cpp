/*
 * Ties llama.cpp's process-wide set-up to one atomic flag. acquire wins the flag before it
 * initialises, held_ marks the guard that must undo this, and release clears held_ first, so a
 * repeated call does nothing.
 */
#include "server_state.h"

#include "llama.h"

namespace voicellm {

std::atomic<bool> BackendGuard::initialised_{false};

std::variant<BackendGuard, std::string> BackendGuard::acquire() {
  bool expected = false;
  if (!initialised_.compare_exchange_strong(expected, true)) return std::string("BackendAlreadyInitialized");
  llama_backend_init();
  BackendGuard guard;
  guard.held_ = true;
  return guard;
}

BackendGuard& BackendGuard::operator=(BackendGuard&& other) noexcept {
  if (this != &other) {
    // Without this, a back end held by the overwritten guard would never be freed.
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void BackendGuard::release() noexcept {
  if (!held_) return;
  held_ = false;
  bool expected = true;
  initialised_.compare_exchange_strong(expected, false);
  llama_backend_free();
}

ServerState::~ServerState() { drop_server_state(*this); }

void drop_server_state(ServerState& state) {
  state.backend.release();
  drop_loaded_model(state.slot);
}

}  // namespace voicellm
