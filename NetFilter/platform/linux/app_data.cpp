#include <cstdlib>

#include "platform/app_data.h"

namespace netfilter {

std::optional<std::filesystem::path> applicationDataFolder() {
  std::filesystem::path base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory
  // convention says.
  if (dataHome != nullptr && dataHome[0] == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "com.quillfern.app.net-filter" / "";
}

}  // namespace netfilter
