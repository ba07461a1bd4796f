#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/app_data.h"

namespace netfilter {

namespace {

// The home folder the user database gives the process's user, when it is an
// absolute path.
std::optional<std::string> homeOfUser() {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> applicationDataFolder() {
  std::filesystem::path base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory
  // convention says.
  if (dataHome != nullptr && dataHome[0] == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    std::optional<std::string> fromDatabase;
    if (home == nullptr) {
      // A service manager may start the daemon without HOME; the tools of the
      // base-directory convention then ask the user database.
      fromDatabase = homeOfUser();
      if (fromDatabase) home = fromDatabase->c_str();
    }
    if (home == nullptr || home[0] != '/') return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "com.quillfern.app.net-filter" / "";
}

}  // namespace netfilter
