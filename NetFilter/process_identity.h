// Who a process is, as far as the rules care: its main executable and, when
// its code signature is valid, its signing identifier and platform flag.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace netfilter {

struct ProcessIdentity {
  ProcessIdentity() = default;
  ProcessIdentity(std::optional<std::string> path, std::optional<std::string> signingId, bool platform)
      : path(std::move(path)), signingId(std::move(signingId)), platform(platform) {}

  // File-system path of the main executable; absent when unknown.
  std::optional<std::string> path;
  // Code-signing identifier; present only when asked for and the signature is valid.
  std::optional<std::string> signingId;
  // True only for a validly signed operating-system platform binary.
  bool platform = false;

  // True for the identity with no path, no signing identifier and platform false.
  bool isEmpty() const { return !path && !signingId && !platform; }

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

}  // namespace netfilter

template <>
struct std::hash<netfilter::ProcessIdentity> {
  std::size_t operator()(const netfilter::ProcessIdentity& id) const noexcept {
    std::size_t h = std::hash<std::optional<std::string>>{}(id.path);
    h ^= std::hash<std::optional<std::string>>{}(id.signingId) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::size_t>(id.platform) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
